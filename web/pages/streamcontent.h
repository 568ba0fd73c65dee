// Content functions of the file and parameter producers.
#ifndef WEB_PAGES_STREAMCONTENT_H
#define WEB_PAGES_STREAMCONTENT_H

class HtmlStreamer;

// The file named by the producer's path (an appliance path) in 512-byte
// pieces, when it is a regular file others may read; otherwise, and when
// it cannot be opened at all, the translation of "Access denied" (so no
// answer tells which files exist). Stops at the first failed write.
void streamFileContent(HtmlStreamer& streamer);

// " key = value\r\n" for every visible parameter without PF_NOREPORT,
// PF_NOSNMP and PF_VOLATILE, keys padded to the longest one. The
// producer's path is the parameter file, which must open.
void writeParameterListing(HtmlStreamer& streamer);
// The same for the visible parameters with PF_NOSNMP or PF_VOLATILE; a
// volatile one ends in " (temporarily)\n".
void writeHiddenParameterListing(HtmlStreamer& streamer);

#endif
