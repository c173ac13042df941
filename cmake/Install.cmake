# Install rules and packaging (filled in with the Debian packaging).
