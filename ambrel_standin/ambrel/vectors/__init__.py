"""Vectors of the ambrel stand-in; the type and builders are in ambrel.vectors.vector."""
