// The page bridge.
