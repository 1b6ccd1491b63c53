// The locale of log messages: "en_US.UTF-8" where the system has it (so
// "{:L}" groups digits in threes with commas), the default locale otherwise.
// Thread safety: any thread; the first calls race safely.

#ifndef DVR_LOG_LOG_LOCALE_H_
#define DVR_LOG_LOG_LOCALE_H_

#include <locale>

namespace dvr {

const std::locale& logLocale();

}  // namespace dvr

#endif  // DVR_LOG_LOG_LOCALE_H_
