// Gives the shared precompiled header of the engine's libraries a target to be built for.
