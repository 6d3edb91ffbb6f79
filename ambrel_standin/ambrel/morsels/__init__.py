"""Morsels of the ambrel stand-in; the type is in ambrel.morsels.morsel."""
