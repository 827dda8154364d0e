"""One module per group of remote endpoints."""
