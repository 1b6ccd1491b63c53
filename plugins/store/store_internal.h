// What the store's writer (store.cc) and its readers (store_reader.cc)
// share: file names and conversions between index rows. Not part of the
// store's interface.
//
// Thread safety: pure functions (SegmentFiles reads the folder).

#ifndef DVR_STORE_STORE_INTERNAL_H_
#define DVR_STORE_STORE_INTERNAL_H_

#include <cstdint>
#include <string>
#include <vector>

#include "frame_index.h"
#include "segment_file.h"
#include "store.h"

namespace dvr::rec::store_internal {

std::string IndexPath(const std::string& root);
// The *.seg files of the store, relative to the root.
std::vector<std::string> SegmentFiles(const std::string& root);
// An index row of a run's record.
IndexedRecord IndexedRecordOf(const RunRecord& r, uint32_t stream, int64_t segment,
                              const std::string& path);
// Capture time order, ties in storage order.
bool Before(const IndexedRecord& a, const IndexedRecord& b);
RunRecord RunRecordOf(const ScannedRecord& s);

}  // namespace dvr::rec::store_internal

#endif  // DVR_STORE_STORE_INTERNAL_H_
