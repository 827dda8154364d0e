"""Client library of the suite: settings, local database and remote endpoints."""
