#include "app/start/pending.h"

#include <cstdio>

#include "params/store/paramstore.h"
#include "params/types/param.h"

namespace {

bool hasValue(const char* key) {
  Param* p = paramStore.find(key);
  return p && p->hasValue();
}

}  // namespace


bool sendNotificationMail(uint32_t codes) {
  if (hasValue("mailto_1") || hasValue("mailto_2"))
    std::fprintf(stderr, "sendEventMail: mail not built, codes 0x%x not sent\n", static_cast<unsigned>(codes));
  return false;
}
