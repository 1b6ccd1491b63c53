// Byte counts for log messages: plain grouped digits below 102,400, else a
// binary unit rounded up to hundredths ("100KiB", "1.47MiB", "-200KiB").
// Thread safety: any thread.

#ifndef DVR_LOG_FORMAT_SIZE_H_
#define DVR_LOG_FORMAT_SIZE_H_

#include <cstdint>
#include <string>

namespace dvr {

std::string formatSize(int64_t value);

}  // namespace dvr

#endif  // DVR_LOG_FORMAT_SIZE_H_
