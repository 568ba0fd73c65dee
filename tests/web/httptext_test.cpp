// The text rules of the web server: URL paths, language codes in paths,
// form values, MIME types, dates, echo cuts and the page form of values.
#include "web/http/httptext.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Each input is copied into a writable buffer because decodeUrlPath decodes in place. The cases
// show that '+' becomes a space in the path and that only a literal '?' splits off the query, so
// "/p%3Fq?r" decodes to the path "/p?q" with the query "r". A '#' ends the path, yet a '?' after
// the fragment still yields a query, as in "/p#frag?q=1". Any incomplete or non-hex escape makes
// the call return 0.
TEST(UrlPath, DecodesThePathAndFindsTheQuery) {
  struct Case {
    const char* in;
    int ok;
    const char* path;
    const char* query;  // null: none
  } cases[] = {
      {"/a%20b+c", 1, "/a b c", nullptr},
      {"/a%2fb%2F", 1, "/a/b/", nullptr},
      {"/p?x=1&y=%41", 1, "/p", "x=1&y=%41"},
      {"/p%3Fq?r", 1, "/p?q", "r"},
      {"/p#frag?q=1", 1, "/p", "q=1"},
      {"/p#frag", 1, "/p", nullptr},
      {"/bad%4", 0, nullptr, nullptr},
      {"/bad%g1", 0, nullptr, nullptr},
      {"/bad%", 0, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    char buffer[64];
    std::strcpy(buffer, c.in);
    // The query pointer starts as a non-null marker, so a case that expects no query passes only
    // if the call itself writes null.
    char* query = reinterpret_cast<char*>(1);
    EXPECT_EQ(decodeUrlPath(buffer, &query), c.ok);
    // After a failed decode the buffer's contents are left unchecked.
    if (!c.ok) continue;
    EXPECT_STREQ(buffer, c.path);
    if (c.query == nullptr) {
      EXPECT_EQ(query, nullptr);
    } else {
      EXPECT_STREQ(query, c.query);
    }
  }
}

// This is the key list for extractLanguageFromPath. Only "de", "en" and "fr" count, so any other
// two-letter code is cut from the path but never reported.
bool knownCode(const char* code) { return !std::strcmp(code, "de") || !std::strcmp(code, "en") || !std::strcmp(code, "fr"); }

// The last known code wins: in "/a_de.b_fr.html" both codes are cut and "fr" is reported, while in
// "/a_de.b_zz.html" the unknown "zz" is cut and "de" stays. The dot cases show that cutting "_de"
// out of "._de." never leaves a ".." element behind, and that "..." stays as a plain name. A known
// code straight before ".html" without '_' is reported, but the path keeps it.
TEST(LanguageInPath, NormalisesThePathAndTakesOnlyKnownCodes) {
  struct Case {
    const char* in;
    const char* path;
    const char* code;
  } cases[] = {
      {"/index_de.html", "/index.html", "de"},
      {"/index_zz.html", "/index.html", ""},       // cut out, not a language
      {"/start_\r\n.html", "/start.html", ""},     // decoded control bytes never become a code
      {"/a_de.b_fr.html", "/a.b.html", "fr"},       // the last code wins
      {"/a_de.b_zz.html", "/a.b.html", "de"},
      {"/a_de/b.html", "/a_de/b.html", ""},         // only before the end or a '.'

      {"/x_de", "/x", "de"},
      {"/img_12.png", "/img_12.png", ""},           // a digit after '_' is no code
      {"/my_file.txt", "/my_file.txt", ""},
      {"/a//b/./c.html", "/a/b/c.html", ""},
      {"/a/../b.html", "/a/b.html", ""},            // ".." never climbs
      {"/../../etc/passwd", "/etc/passwd", ""},
      {"/x/..", "/x/", ""},                         // nor does a trailing ".."
      {"/x/.", "/x/", ""},
      {"/x/...", "/x/...", ""},
      // A code cut out of the path never leaves a climbing element behind.
      {"/._xx./._xx./etc/params.dat", "/etc/params.dat", ""},
      {"/._de./._de./flash/cert_pkey.pem", "/flash/cert_pkey.pem", "de"},
      {"/_de../_fr../var/sessions.raw", "/var/sessions.raw", "fr"},
      {"/.._de/x", "/.._de/x", ""},
      {"/a/._zz._zz./._zz._zz./b", "/a/.../.../b", ""},
      {"/a/._zz./._zz./._zz./._zz./b", "/a/b", ""},
      {"/._xx.", "/", ""},
      {"/help/helpde.html", "/help/helpde.html", "de"},
      {"/help/helpzz.html", "/help/helpzz.html", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    char buffer[64];
    std::strcpy(buffer, c.in);
    char code[3] = {'?', '?', 0};
    EXPECT_EQ(extractLanguageFromPath(buffer, code, knownCode), c.code[0] != '\0' ? 1 : 0);
    EXPECT_STREQ(buffer, c.path);
    EXPECT_STREQ(code, c.code);
  }
}

// Without the key list, any two letters after '_' are taken: "zz" is reported and cut.
TEST(LanguageInPath, WithoutAKeyListAnyTwoLettersCount) {
  char buffer[] = "/index_zz.html";
  char code[3];
  EXPECT_EQ(extractLanguageFromPath(buffer, code), 1);
  EXPECT_STREQ(code, "zz");
  EXPECT_STREQ(buffer, "/index.html");
}

// Unlike decodeUrlPath, broken escapes such as "%", "%4" and "%zz1" do not fail here; they are
// copied through unchanged.
TEST(FormValueDecoding, TakesBothHexCasesAndLeavesBrokenEscapes) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a+b", "a b"}, {"%2f", "/"}, {"%2F", "/"}, {"%41%62c", "Abc"}, {"%", "%"}, {"%4", "%4"}, {"%zz1", "%zz1"}, {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    char buffer[32];
    std::strcpy(buffer, c.in);
    decodeFormValue(buffer);
    EXPECT_STREQ(buffer, c.out);
  }
}

// Case does not matter ("/a.Js", "/a.JPEG"). A path with no extension in its last element, like
// "/dir.d/file", and any unknown extension both give text/html.
TEST(MimeType, ByExtensionIgnoringCase) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/a.css", "text/css"},          {"/a.Js", "application/x-javascript"}, {"/x", "text/html"},
      {"/a.JPEG", "image/jpeg"},       {"/a.jpe", "image/jpeg"},              {"/a.tar.gz", "application/zip"},
      {"/a.bin", "application/octet-stream"}, {"/a.txt", "text/plain"},      {"/a.unknownextension", "text/html"},
      {"/dir.d/file", "text/html"},
  };
  for (const Case& c : cases) EXPECT_STREQ(mimeTypeForPath(c.path), c.type) << c.path;
}

// 784111777 seconds after the epoch is the date shown here, and 0 is the epoch itself; both fill
// the fixed 29-character form.
TEST(HttpDate, IsRfc1123InGmt) {
  char date[40];
  formatHttpDate(784111777, date, sizeof date);
  EXPECT_STREQ(date, "Sun, 06 Nov 1994 08:49:37 GMT");
  formatHttpDate(0, date, sizeof date);
  EXPECT_STREQ(date, "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(std::strlen(date), 29u);
}

// The echo cut ends the text at the first '<' or '?', so markup and query text never come back in
// a reply.
TEST(EchoCut, StopsAtMarkupAndQuery) {
  char a[] = "/a<script>";
  cutUrlForEcho(a);
  EXPECT_STREQ(a, "/a");
  char b[] = "/b?x=<y>";
  cutUrlForEcho(b);
  EXPECT_STREQ(b, "/b");
}

// Each "\n" becomes "<br>\n", so "a\nb\n" grows from 4 to 12 bytes, and the count excludes the
// terminating NUL.
TEST(PageValue, NewlinesBecomeBreaksWithinTheBuffer) {
  const std::string value = "a\nb\n";
  EXPECT_EQ(pageValueLength(value.data(), value.size()), value.size() + 8);
  char out[32];
  EXPECT_EQ(writePageValue(value.data(), value.size(), out, sizeof out), 12u);
  EXPECT_STREQ(out, "a<br>\nb<br>\n");
  // Every newline needs five bytes: a buffer sized for the raw value
  // never overflows, the value is cut instead.
  char guarded[8 + 4];
  // The 'Z' fill beyond the 8 bytes passed in shows that the writer never touches memory past its
  // stated size, and that it ends the cut value with a NUL.
  std::memset(guarded, 'Z', sizeof guarded);
  const size_t n = writePageValue(value.data(), value.size(), guarded, 8);
  EXPECT_LT(n, 8u);
  EXPECT_EQ(guarded[n], '\0');
  for (size_t i = 8; i < sizeof guarded; ++i) EXPECT_EQ(guarded[i], 'Z');
}

}  // namespace
