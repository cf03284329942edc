// Keeps a subsystem library non-empty while its folder fills.
