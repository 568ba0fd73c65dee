// A page's template text through the template engine, with the request's
// variables, translations in the request's language and the values of
// the parameters and identity records.
#include "web/templates/pagetemplate.h"

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "runtime/file/paths.h"
#include "runtime/text/gettext.h"
#include "runtime/tls/tlsconnection.h"
#include "web/http/httprequest.h"
#include "web/templates/pagevalues.h"
#include "web/templates/templatereader.h"

namespace {

// Copies at most size - 1 bytes plus a NUL and returns the number of bytes copied; size must be at
// least 1, because size - 1 would wrap at 0.
int copyOut(const char* text, char* buffer, size_t size) {
    size_t n = std::strlen(text);
    if (n > size - 1)
        n = size - 1;
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
    return static_cast<int>(n);
}

// The language of the help page a page links to: the request's own where
// the content has a help page for it, else English (a language the device
// offers without translations has none).
const char* helpLanguage(const char* lang) {
    // Only a two-letter code is looked up: "de" is kept when help/helpde.html exists as a regular
    // file, and anything else falls back to "en".
    if (lang == nullptr || lang[0] == '\0' || std::strlen(lang) != 2)
        return "en";
    struct stat st;
    const std::string path = mapPath(std::string("/romfs/templates/help/help") + lang + ".html");
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? lang : "en";
}

// The request seen by the engine: its own names first, then the rules of
// the page values.
class RequestTemplateVariables : public TemplateVariables {
public:
    explicit RequestTemplateVariables(HttpRequest& request) : request_(request) {}

    int lookupVariable(const char* name, int index, bool display, char* buffer, size_t size,
                       ValueKind* kind) override {
        *kind = ValueKind::Text;
        if (size == 0)
            return -1;
        // The engine's own names, looked for only where one could match.
        const char first = name[0];
        // Only names starting with these letters can be lang, helplang, MetaAutoRefresh, ChopProd,
        // ChoPro or NUV_CFG_..., so every other name skips the string comparisons.
        if (first == 'l' || first == 'h' || first == 'M' || first == 'C' || first == 'N')
            return lookupOwnName(name, index, display, buffer, size, kind);
        return lookupRequestVariable(name, index, display, buffer, size, kind);
    }

    int lookupOwnName(const char* name, int index, bool display, char* buffer, size_t size, ValueKind* kind) {
        if (std::strcmp(name, "lang") == 0)
            return copyOut(request_.language(), buffer, size);
        if (std::strcmp(name, "helplang") == 0)
            return copyOut(helpLanguage(request_.language()), buffer, size);
        if (std::strcmp(name, "MetaAutoRefresh") == 0) {
            // With no refresh target the value is empty text, so a page that does not move on gets
            // no meta line.
            if (request_.refreshTarget == nullptr || request_.refreshTarget[0] == '\0')
                return copyOut("", buffer, size);
            *kind = ValueKind::Markup;
            return refreshLine(buffer, size);
        }
        // These names go straight to the page values, so a request variable with the same name
        // never shadows them.
        if (std::strcmp(name, "ChopProd") == 0 || std::strcmp(name, "ChoPro") == 0 ||
            std::strncmp(name, "NUV_CFG_", 8) == 0)
            return lookupPageValue(name, index, display, buffer, size);
        return lookupRequestVariable(name, index, display, buffer, size, kind);
    }

    int lookupRequestVariable(const char* name, int index, bool display, char* buffer, size_t size,
                              ValueKind* kind) {
        bool markup = false;
        // The engine's no-index value becomes -1 for the request's lookup. The markup flag stored
        // with the variable is passed on, so the engine can tell markup from plain text.
        const char* value = request_.findVariable(name, index == kTemplateNoIndex ? -1 : index, &markup);
        if (value != nullptr) {
            *kind = markup ? ValueKind::Markup : ValueKind::Text;
            return copyOut(value, buffer, size);
        }
        return lookupPageValue(name, index, display, buffer, size);
    }

    int lookupCount(const char* name) override {
        // A negative count means the request has no list of that name, and the parameters are
        // asked instead.
        int count = request_.lookupCount(name);
        return count >= 0 ? count : getParamCount(name);
    }

    int translate(const char* text, char* buffer, size_t size) override {
        // The request's task carries its language: getmuText follows it.
        return copyOut(getmuText(text), buffer, size);
    }

private:
    // Host and port come from the connection. The Host header is preferred and the local address
    // is the fallback. A local port of 0 falls back to the connection's port, and TLS is assumed
    // whenever the connection has a session.
    int refreshLine(char* buffer, size_t size) {
        MetaRefresh refresh{};
        refresh.delay = request_.refreshDelay;
        refresh.target = request_.refreshTarget;
        refresh.host = request_.hostHeader != nullptr ? request_.hostHeader : "";
        refresh.langCode = request_.language();
        char address[80] = "";
        TlsConnection* c = request_.connection;
        if (c != nullptr) {
            refresh.tls = c->session != nullptr;
            refresh.localPort = c->local.port() != 0 ? c->local.port() : c->port;
            char text[64];
            if (c->local.toText(text, sizeof text) > 0) {
                // An address of family 10 is written in brackets, so a port can follow it in the
                // URL.
                if (c->local.family() == 10)
                    std::snprintf(address, sizeof address, "[%s]", text);
                else
                    std::snprintf(address, sizeof address, "%s", text);
            }
        }
        refresh.localAddress = address;
        return formatMetaRefresh(refresh, buffer, size);
    }

    HttpRequest& request_;
};

}  // namespace

// The template is read whole into memory. The first chunk that would push it past
// TemplateStream::kMaxBytes ends reading, so an oversized template is expanded only up to the last
// chunk that fitted.
int64_t expandPageTemplate(HttpRequest& request, FILE* stream, char* out, int64_t limit, bool scriptMode) {
    std::string text;
    char chunk[8192];
    for (;;) {
        size_t got = std::fread(chunk, 1, sizeof chunk, stream);
        if (got == 0)
            break;
        if (text.size() + got > TemplateStream::kMaxBytes)
            break;
        text.append(chunk, got);
    }
    RequestTemplateVariables variables(request);
    TemplateStream templateStream(std::move(text));
    TemplateReader reader(variables, templateStream);
    // The capacity allows kTemplateOutputReserve bytes beyond limit for the last value and the
    // error notice, so the returned length can be larger than limit.
    TemplateOutput output{out, static_cast<size_t>(limit), static_cast<size_t>(limit) + kTemplateOutputReserve, 0};
    reader.expand(output, kTemplateNoIndex, 255, scriptMode);
    return static_cast<int64_t>(output.length);
}
