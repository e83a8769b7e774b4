// Placeholder until the scheme handler lands.
