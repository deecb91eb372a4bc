// The precompiled headers are built with this target; it has no code of its own.
