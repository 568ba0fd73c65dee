// The request variable list: entries of a mark byte ('T' text, 'M' markup),
// the NUL-terminated name and the NUL-terminated value, one after the
// other. Values are stored as given; the page form ("<br>" before each
// newline) is made when a value is written into a page.
#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "runtime/text/textutil.h"
#include "web/http/httprequest.h"
#include "web/http/webstats.h"

namespace {

constexpr int32_t kInitialVariables = 4080;
constexpr char kTextMark = 'T';
constexpr char kMarkupMark = 'M';
// Numbers up to this are kept per name for indexed lookups; a larger one
// sends those lookups back to a walk over the names.
constexpr size_t kIndexedMatchesLimit = 4096;

// An indexed lookup's test of the rest of a stored name: it begins with a
// letter or digit, and its leading digits (none: 0) give index.
bool suffixNumberIs(std::string_view rest, int index) {
  if (rest.empty() || std::isalnum(static_cast<unsigned char>(rest[0])) == 0) return false;
  int64_t value = 0;
  for (const char c : rest) {
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
    if (value > index) return false;
  }
  return value == index;
}

}  // namespace

void HttpRequest::storeVariable(const char* name, const char* value, int length, char mark) {
  if (name == nullptr || value == nullptr || length < 0 || *name == '\0') return;
  const size_t valueLength = length == 0 ? std::strlen(value) : strnlen(value, static_cast<size_t>(length));
  const size_t nameLength = std::strlen(name);
  if (nameLength > 255 || valueLength > 1u << 24) return;
  const size_t need = 1 + nameLength + 1 + valueLength + 1;
  if (variables_ == nullptr) {
    variables_ = static_cast<char*>(std::calloc(kInitialVariables, 1));
    if (variables_ == nullptr) return;
    variablesCapacity_ = kInitialVariables;
    variablesUsed_ = 0;
  }
  if (static_cast<size_t>(variablesUsed_) + need > static_cast<size_t>(variablesCapacity_)) {
    const size_t grown = (variablesUsed_ + valueLength + nameLength + 1026 + 3) / 1024 * 1024;
    char* bigger = static_cast<char*>(std::realloc(variables_, grown));
    if (bigger == nullptr) return;  // dropped: the page shows it empty
    std::memset(bigger + variablesCapacity_, 0, grown - static_cast<size_t>(variablesCapacity_));
    variables_ = bigger;
    variablesCapacity_ = static_cast<int32_t>(grown);
  }
  if (!indexedMatches_.empty()) indexedMatches_.clear();
  char* at = variables_ + variablesUsed_;
  const int32_t nameAt = variablesUsed_ + 1;
  variableSlots_.push_back(VariableSlot{nameAt, static_cast<int32_t>(nameLength),
                                        nameAt + static_cast<int32_t>(nameLength) + 1});
  *at++ = mark;
  std::memcpy(at, name, nameLength + 1);
  const std::string_view stored(at, nameLength);
  const auto place = std::upper_bound(variablesByName_.begin(), variablesByName_.end(), stored,
                                      [this](std::string_view key, int32_t slot) { return key < nameOf(slot); });
  variablesByName_.insert(place, static_cast<int32_t>(variableSlots_.size() - 1));
  at += nameLength + 1;
  std::memcpy(at, value, valueLength);
  at[valueLength] = '\0';
  variablesUsed_ += static_cast<int32_t>(need);
  noteVariableList(variablesCapacity_, variablesUsed_, pageIndex);
}

void HttpRequest::setVariable(const char* name, const char* value, int length) {
  storeVariable(name, value, length, kTextMark);
}

void HttpRequest::setMarkupVariable(const char* name, const char* value, int length) {
  storeVariable(name, value, length, kMarkupMark);
}

void HttpRequest::setIndexedVariable(const char* name, int index, const char* value) {
  if (name == nullptr) return;
  char full[65];
  nameWithNumber(full, sizeof full, name, index);
  setVariable(full, value);
}

void HttpRequest::printfVariable(const char* name, const char* format, ...) {
  char value[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(value, sizeof value, format, args);
  va_end(args);
  setVariable(name, value);
}

void HttpRequest::printfIndexedVariable(const char* name, int index, const char* format, ...) {
  char value[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(value, sizeof value, format, args);
  va_end(args);
  setIndexedVariable(name, index, value);
}

int HttpRequest::setCurrentTimeVariable() {
  const time_t now = time(nullptr);
  struct tm t;
  if (localtime_r(&now, &t) == nullptr) return 0;
  printfVariable("current_time", "%2.2d-%2.2d-%2.2d %2.2d:%2.2d:%2.2d\n", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                 t.tm_hour, t.tm_min, t.tm_sec);
  return 1;
}

// The first stored entry an indexed lookup of name matches, by walking
// every name that begins with it.
int32_t HttpRequest::scanForIndex(std::string_view wanted, int index) const {
  auto at = std::lower_bound(variablesByName_.begin(), variablesByName_.end(), wanted,
                             [this](int32_t slot, std::string_view key) { return nameOf(slot) < key; });
  int32_t found = -1;
  for (; at != variablesByName_.end(); ++at) {
    const std::string_view stored = nameOf(*at);
    if (stored.compare(0, wanted.size(), wanted) != 0) break;
    if (found >= 0 && *at > found) continue;
    if (stored.size() == wanted.size() || suffixNumberIs(stored.substr(wanted.size()), index)) found = *at;
  }
  return found;
}

const HttpRequest::IndexedMatches& HttpRequest::indexedMatches(std::string_view wanted) const {
  const auto known = indexedMatches_.find(wanted);
  if (known != indexedMatches_.end()) return *known->second;
  auto matches = std::make_unique<IndexedMatches>();
  matches->name.assign(wanted.data(), wanted.size());
  auto at = std::lower_bound(variablesByName_.begin(), variablesByName_.end(), wanted,
                             [this](int32_t slot, std::string_view key) { return nameOf(slot) < key; });
  for (; at != variablesByName_.end(); ++at) {
    const std::string_view stored = nameOf(*at);
    if (stored.compare(0, wanted.size(), wanted) != 0) break;
    const std::string_view rest = stored.substr(wanted.size());
    if (rest.empty()) {
      if (matches->itself < 0 || *at < matches->itself) matches->itself = *at;
      continue;
    }
    if (std::isalnum(static_cast<unsigned char>(rest[0])) == 0) continue;
    size_t number = 0;
    for (const char c : rest) {
      if (c < '0' || c > '9') break;
      number = number * 10 + static_cast<size_t>(c - '0');
      if (number > kIndexedMatchesLimit) break;
    }
    if (number > kIndexedMatchesLimit) {
      matches->beyond = true;
      continue;
    }
    if (matches->byNumber.size() <= number) matches->byNumber.resize(number + 1, -1);
    int32_t& first = matches->byNumber[number];
    if (first < 0 || *at < first) first = *at;
  }
  const std::string_view key(matches->name);
  return *indexedMatches_.emplace(key, std::move(matches)).first->second;
}

const char* HttpRequest::findVariable(const char* name, int index, bool* markup) const {
  if (name == nullptr || variables_ == nullptr) return nullptr;
  const std::string_view wanted(name);
  int32_t found = -1;
  if (index < 0) {
    // The name itself, when stored, comes first among the names that begin
    // with it (equal names in storing order).
    const auto at = std::lower_bound(variablesByName_.begin(), variablesByName_.end(), wanted,
                                     [this](int32_t slot, std::string_view key) { return nameOf(slot) < key; });
    if (at != variablesByName_.end() && nameOf(*at) == wanted) found = *at;
  } else {
    // The name itself or the name followed by a number equal to index: of
    // these the one stored first.
    const IndexedMatches& matches = indexedMatches(wanted);
    if (static_cast<size_t>(index) < matches.byNumber.size()) found = matches.byNumber[static_cast<size_t>(index)];
    else if (matches.beyond)
      found = scanForIndex(wanted, index);
    if (matches.itself >= 0 && (found < 0 || matches.itself < found)) found = matches.itself;
  }
  if (found < 0) return nullptr;
  const VariableSlot& slot = variableSlots_[static_cast<size_t>(found)];
  if (markup != nullptr) *markup = variables_[slot.name - 1] == kMarkupMark;
  return variables_ + slot.value;
}

int HttpRequest::lookupCount(const char* name) const {
  if (name == nullptr) return -1;
  char counted[260];
  std::snprintf(counted, sizeof counted, "%s#", name);
  const char* value = findVariable(counted);
  return value != nullptr ? std::atoi(value) : -1;
}

void HttpRequest::clearVariables() {
  if (variables_ != nullptr) std::memset(variables_, 0, static_cast<size_t>(variablesCapacity_));
  variablesUsed_ = 0;
  variableSlots_.clear();
  variablesByName_.clear();
  indexedMatches_.clear();
}

int HttpRequest::isPage(const char* text) const { return text != nullptr && std::strcmp(requestPath, text) == 0; }
