// What the page tests use to look at producers (the streamer tasks behind
// downloads and information pages) and to lay out the files they read.
#ifndef TESTS_WEB_SUPPORT_PRODUCER_OUTPUT_H
#define TESTS_WEB_SUPPORT_PRODUCER_OUTPUT_H

#include <sys/types.h>

#include <string>

#include "web/pages/htmlstreamer.h"

namespace webtest {

// Runs content on a producer of its own (for path) and returns what it
// wrote; reads for at most twenty seconds.
std::string produce(HtmlStreamer::Content content, const char* path);

// Writes the file (its folders made as needed) and gives it mode.
void writeFile(const std::string& path, const std::string& content, mode_t mode);

}  // namespace webtest

#endif
