"""tevra: self-describing, checksummed columnar files."""
