// "/info/dir": a directory listing in the manner of ls -ln.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "runtime/file/filemode.h"
#include "runtime/file/paths.h"
#include "web/pages/htmlstreamer.h"
#include "web/pages/infocontent.h"
#include "web/pages/pagewriter.h"

namespace {

// The filter handed to scandirat keeps an entry when this returns nonzero. Only the exact names
// "." and ".." are dropped, so names such as "..." or ".profile" are still listed.
int notDotOrDotDot(const struct dirent* entry) {
  const char* n = entry->d_name;
  return !(n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')));
}

// Builds the child path without doubling the slash at the root: ("/", "etc") gives "/etc" and
// ("/usr", "lib") gives "/usr/lib".
std::string joined(const std::string& dir, const char* name) {
  return (dir == "/" ? std::string() : dir) + "/" + name;
}

// The link of an entry: "dir" or "file" and the colour; false when the
// entry gets no link.
bool linkKind(mode_t mode, const char** kind, const char** colour) {
  // Only directories and regular files get a link. Devices, fifos, sockets and anything else fall
  // through to false and are shown unlinked in brown.
  if (S_ISDIR(mode)) {
    *kind = "dir";
    *colour = "darkblue";
    return true;
  }
  if (S_ISREG(mode)) {
    *kind = "file";
    *colour = "darkgreen";
    return true;
  }
  return false;
}

void writeEntry(PageWriter& page, int dirFd, const std::string& dir, const char* name) {
  struct stat st;
  // AT_SYMLINK_NOFOLLOW describes a symbolic link itself rather than its target. On failure the
  // whole row is one six-column cell holding the error.
  if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // errno is saved before htmlEscaped and printf run, since they may change it.
    const int error = errno;
    page.printf("<tr><td colspan=\"6\"><pre>stat(\"%s\"): %s</pre></td></tr>\n", htmlEscaped(name).c_str(),
                std::strerror(error));
    return;
  }
  char mode[kFileModeTextSize];
  // Stays empty, and so gives an empty cell, when localtime_r fails.
  char when[48] = "";
  struct tm local;
  const time_t mtime = st.st_mtime;
  if (localtime_r(&mtime, &local) != nullptr) std::strftime(when, sizeof when, "%Y-%m-%d %T%z", &local);
  // Columns as in ls -ln: the mode text, the numeric user and group ids, the size, and the
  // modification time with its zone offset.
  page.printf("<tr><td>%s</td><td>%u</td><td>%u</td><td>%lld</td><td>%s</td>", formatFileMode(st.st_mode, mode),
              static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid),
              static_cast<long long>(st.st_size), when);

  const std::string shown = htmlEscaped(name);
  const char* kind = nullptr;
  const char* colour = nullptr;
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    // readlinkat does not terminate the text, so one byte is kept back for the terminator. On an
    // error (-1) the target becomes the empty string.
    const ssize_t n = readlinkat(dirFd, name, target, sizeof target - 1);
    target[n > 0 ? n : 0] = '\0';
    struct stat resolved;
    // The flags value 0 follows the link. A link is made only when the target exists, is readable
    // by others, and is a directory or regular file. Otherwise the name and raw target are shown
    // in brown.
    if (n > 0 && fstatat(dirFd, name, &resolved, 0) == 0 && (resolved.st_mode & S_IROTH) != 0 &&
        linkKind(resolved.st_mode, &kind, &colour)) {
      // A relative target is resolved against the listed directory, then normalised. For example,
      // in "/etc" the target "../usr/x" becomes "/etc/../usr/x" and then "/usr/x". The link text
      // still shows the raw target.
      const std::string to = normaliseListingPath(target[0] == '/' ? std::string(target) : joined(dir, target));
      page.printf("<td><a href=\"%s?%s\" style=\"color:%s;\"> %s </a> -> %s</td></tr>\n", kind,
                  linkEncoded(to.c_str()).c_str(), colour, shown.c_str(), htmlEscaped(target).c_str());
    } else {
      page.printf("<td style=\"color:brown;\"> %s -> %s</td></tr>\n", shown.c_str(), htmlEscaped(target).c_str());
    }
    return;
  }
  // For anything that is not a link, a link is made only with the others-read bit set and a
  // directory or regular file type.
  if ((st.st_mode & S_IROTH) != 0 && linkKind(st.st_mode, &kind, &colour)) {
    page.printf("<td><a href=\"%s?%s\" style=\"color:%s;\"> %s </a></td></tr>\n", kind,
                linkEncoded(joined(dir, name).c_str()).c_str(), colour, shown.c_str());
  } else {
    page.printf("<td style=\"color:brown;\"> %s </td></tr>\n", shown.c_str());
  }
}

}  // namespace

// Splits on '/' and keeps a stack of names. "." and empty parts are skipped, and ".." pops one
// name if there is one. For example, "/a//b/./../c/" leaves a and c and gives "/a/c", and "/../x"
// gives "/x".
std::string normaliseListingPath(const std::string& path) {
  std::vector<std::string> parts;
  size_t at = 0;
  // The <= lets the text after the last slash, including an empty rest, be taken as a part.
  // Setting at to end + 1 after end reaches size ends the loop.
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(at, end - at);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = end + 1;
  }
  std::string out;
  for (const std::string& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}

void streamDirectoryListing(HtmlStreamer& streamer) {
  const char* given = streamer.path();
  // A null or empty path lists the root.
  const std::string dir = normaliseListingPath(given != nullptr && *given != '\0' ? given : "/");
  PageWriter page(streamer);
  page.beginPage("File System Info");
  page.put("<hr><h3>File System Info</h3>\n");

  // The process file system is the system's own, like the process entries
  // in it that the thread page links to.
  const std::string mapped = dir == "/proc" ? dir : mapPath(dir);
  // O_DIRECTORY makes open fail for anything but a directory, so a file path gets the error line
  // instead of a listing.
  const int dirFd = open(mapped.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct dirent** entries = nullptr;
  // Reads the names relative to the open descriptor, sorted by alphasort. Count is -1 when open
  // failed, so errno below is the error from open or from scandirat.
  const int count = dirFd >= 0 ? scandirat(dirFd, ".", &entries, notDotOrDotDot, alphasort) : -1;
  if (count < 0) {
    const int error = errno;
    page.printf("<pre>scandir(\"%s\"): %s</pre>\n", htmlEscaped(dir.c_str()).c_str(), std::strerror(error));
    if (dirFd >= 0) close(dirFd);
    page.endPage();
    return;
  }
  page.printf("<h3>%s</h3>\n", htmlEscaped(dir.c_str()).c_str());
  // Cuts at the last slash: "/usr/lib" gives "/usr", and "/usr" gives "", which is shown as "/".
  if (dir != "/") {
    const std::string parent = dir.substr(0, dir.rfind('/'));
    page.printf("<p><a href=\"dir?%s\" style=\"color:darkblue;\">&lt;parent directory&gt;</a></p>\n",
                linkEncoded(parent.empty() ? "/" : parent.c_str()).c_str());
  }
  page.put("<table class=\"listing\" style=\"font-family:courier,monospace;border-spacing:12px 0;\">\n");
  int i = 0;
  // Writing stops once the page has failed (for example, the reader has gone). The second loop
  // still frees the remaining entries and the array, which scandirat allocated.
  for (; i < count && !page.failed(); ++i) {
    writeEntry(page, dirFd, dir, entries[i]->d_name);
    std::free(entries[i]);
  }
  for (; i < count; ++i) std::free(entries[i]);
  std::free(entries);
  // Closed only after every entry is written, since writeEntry's fstatat and readlinkat calls are
  // relative to this descriptor.
  close(dirFd);
  page.put("</table>\n");
  page.endPage();
}
