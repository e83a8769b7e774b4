// Import of the earlier edition's data: nothing to import in this edition yet.
