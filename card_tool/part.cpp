// Partition table reader.
