// Placeholder until the term encoder lands.
