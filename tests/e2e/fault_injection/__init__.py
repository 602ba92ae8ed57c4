"""The fault-injection and reply-chaos runs: their cases, faults and invariants."""
