// The stream decoders (bit-packed, delta and compressed sections) report a
// message that carries numbers by formatting it with snprintf into a buffer
// of their own of kDecoderMessageBytes and handing that text to
// make_malformed, which copies it whole: longer text is cut at
// kDecoderMessageBytes - 1 bytes. A fixed text goes to make_malformed as it
// stands.
#pragma once

#include <cstddef>

namespace tevra {

inline constexpr size_t kDecoderMessageBytes = 192;

}  // namespace tevra
