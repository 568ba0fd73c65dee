// The flash partition table of the identity data.
#ifndef PLATFORM_DIAG_FLASHPARTITIONS_H
#define PLATFORM_DIAG_FLASHPARTITIONS_H

#include <cstddef>
#include <cstdint>

// Reads "mtd0_part<index>_name=<name>" and "mtd0_part<index>_size=<hex
// bytes>" from the board's "/proc/product_params", or from the identity
// file "/conf.d/product_params" when the board has none. The name (the
// rest of its line) is cut to nameSize - 1 characters; the size is given
// in KB. Outputs of a partition the file does not list stay unchanged.
// False only when neither file can be opened.
bool readFlashPartitionInfo(int index, uint32_t* sizeKb, char* name, size_t nameSize);

#endif
