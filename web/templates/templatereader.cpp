/*
 * Expands template text into an output buffer with a limit. expand copies runs of plain text
 * straight through and hands each '{' marker to marker. marker looks up values through
 * TemplateVariables, then writes a value, takes one of two branches split by '|', runs a loop
 * body, or includes a template file through a new reader. That reader shares the same
 * TemplateExpansion: its per-level buffers, nesting depth, page-wide loop pass count and stop
 * flag. A nesting, pass or overrun error therefore ends the whole page with one notice. ML(...)
 * and Ml(...) are replaced by their translation everywhere; inside script sections markers and
 * backslashes are copied as text.
 */
#include "web/templates/templatereader.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "runtime/file/paths.h"

const char kTemplateDir[] = "/romfs/templates";

namespace {

const char kOverrunText[] = "\n<br>ERROR BUFFER OVERRUN?! (%d) <br>\n";
const char kNestingText[] = "\n<br>ERROR TEMPLATE NESTING TOO DEEP?! (%d) <br>\n";
const char kPassesText[] = "\n<br>ERROR TOO MANY LOOP PASSES?! (%ld) <br>\n";

// Bytes that end a marker's token ('?' too, unless it is the first).
struct ByteClass {
    // A 256-entry table filled once when the program starts, so classifying a byte is a single
    // array read.
    bool table[256] = {};
    explicit ByteClass(const char* bytes) {
        for (; *bytes != '\0'; bytes++)
            table[static_cast<unsigned char>(*bytes)] = true;
    }
    bool operator[](unsigned char c) const { return table[c]; }
};
const ByteClass kTokenEnd("}]<>=!\t\n");
// Bytes that interrupt a run of plain template text.
const ByteClass kRunStop("{<\\M");
// Bytes a skipped branch is read for.
const ByteClass kSkipStop("{}|");

// Cuts a trailing "-N" (N decimal) off token: the index N - 1 it names, or
// the given index when there is none.
int cutIndexSuffix(char* token, int index) {
    // "name-3" becomes "name" with index 2, and the last dash counts, so "a-1-2" gives "a-1" and
    // 1. A dash at the start, or one not followed by a digit, leaves the token whole.
    char* dash = std::strrchr(token, '-');
    if (dash == nullptr || dash == token || !std::isdigit(static_cast<unsigned char>(dash[1])))
        return index;
    int n = std::atoi(dash + 1);
    *dash = '\0';
    return n - 1;
}

// Writes the text that ends a page early. A value written last may have
// filled the reserve beyond the limit; the text then replaces the page's
// tail, so a cut page always says so.
void writeEnding(TemplateOutput& out, const char* text, size_t length) {
    // With capacity 100, length 95 and a 20-byte text, the length moves back to 80 so the text
    // ends exactly at capacity.
    if (length > out.capacity)
        length = out.capacity;
    if (out.capacity - out.length < length)
        out.length = out.capacity - length;
    out.write(text, length);
}

}  // namespace

// A single allocation sized for kTemplateMaxDepth levels of kLevelBytes each.
TemplateExpansion::TemplateExpansion()
    : pool(new char[static_cast<size_t>(kTemplateMaxDepth) * kLevelBytes]) {}

TemplateReader::TemplateReader(TemplateVariables& variables, TemplateStream& stream,
                               TemplateExpansion* expansion)
    : variables_(variables), stream_(stream), expansion_(expansion) {
    // A top-level reader creates and owns the shared state. An included reader is handed its
    // parent's, so depth, passes and the stop flag cover the whole page.
    if (expansion_ == nullptr) {
        ownExpansion_.reset(new TemplateExpansion());
        expansion_ = ownExpansion_.get();
    }
}

int TemplateReader::expand(TemplateOutput& out, int index, int endChar, bool scriptMode) {
    TemplateExpansion& ex = *expansion_;
    const size_t start = out.length;
    // Once stopped, every call writes nothing, so levels unwinding from an error add no more text.
    if (ex.stopped)
        return 0;
    if (ex.depth >= kTemplateMaxDepth) {
        char text[80];
        int n = std::snprintf(text, sizeof text, kNestingText, ex.depth);
        writeEnding(out, text, static_cast<size_t>(n));
        ex.stopped = true;
        return static_cast<int>(out.length - start);
    }
    // level is this call's depth, and it picks the buffers marker uses. A branch expanded inside a
    // marker runs one level deeper, so it cannot overwrite them.
    const int level = ex.depth++;
    int held = 0;
    for (;;) {
        if (ex.stopped)
            break;
        if (out.overLimit()) {
            // Said once, by the level that met the limit; the levels
            // around it stop without repeating it.
            flushHeld(out, held);
            char text[80];
            int n = std::snprintf(text, sizeof text, kOverrunText, static_cast<int>(out.length - start));
            writeEnding(out, text, static_cast<size_t>(n));
            ex.stopped = true;
            break;
        }
        if (!scriptMode && held == 0) {
            // A run of bytes that are neither markers, escapes, tags nor
            // macro starts goes out at once.
            const char* run = stream_.rest();
            // room reaches one byte past limit. A run that fills it leaves the output over the
            // limit, and the next pass reports that: with limit 100 and length 98, up to 3 bytes
            // go out.
            size_t room = out.limit >= out.length ? out.limit - out.length + 1 : 0;
            size_t n = 0, most = stream_.restSize() < room ? stream_.restSize() : room;
            while (n < most) {
                unsigned char b = static_cast<unsigned char>(run[n]);
                // endChar also stops a run, so the '|' or '}' ending a branch is read by get
                // below.
                if (kRunStop[b] || b == endChar)
                    break;
                n++;
            }
            if (n > 0) {
                out.write(run, n);
                stream_.advance(n);
                continue;
            }
        }
        int c = stream_.get();
        // A branch or loop body ends at its endChar; the top-level call ends only at the end of
        // the stream.
        if (c < 0 || c == endChar)
            break;
        if (c == '<') {
            flushHeld(out, held);
            // '<' followed by "script " (with the space) turns script mode on, and "</script"
            // turns it off. The rest of the tag is then copied byte by byte.
            if (scriptMode && templatePeekMatches(stream_, "/script")) {
                out.put('<');
                scriptMode = false;
                continue;
            }
            if (templatePeekMatches(stream_, "script ")) {
                out.put('<');
                scriptMode = true;
                continue;
            }
        }
        if (scriptMode) {
            putTranslated(out, c, held);
            continue;
        }
        // A backslash writes the next byte as it is, so a literal '{', '|', '}' or 'M' can be
        // written.
        if (c == '\\') {
            flushHeld(out, held);
            int next = stream_.get();
            if (next < 0)
                break;
            out.put(static_cast<char>(next));
            continue;
        }
        if (c == '{') {
            flushHeld(out, held);
            marker(out, index, level);
            continue;
        }
        putTranslated(out, c, held);
    }
    flushHeld(out, held);
    ex.depth--;
    return static_cast<int>(out.length - start);
}

// Finds the end of an untaken part without expanding it. For '}' that is the first '}' not matched
// by an inner '{'; for '|' it is the first '|' outside nested braces. Skipping "a{x|y}b|c}" to '|'
// stops just after the second '|'. When no end is found, the rest of the stream is consumed.
void TemplateReader::skip(int endChar) {
    // Untaken branches are most of what a table's line skips: the bytes
    // are walked in place, only braces and bars looked at.
    const char* text = stream_.rest();
    const size_t size = stream_.restSize();
    int count = 0;
    for (size_t at = 0; at < size; at++) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if (!kSkipStop[c])
            continue;
        if (c == '{') {
            count++;
        } else if (c == '}') {
            count--;
            if (endChar == '}' && count < 0) {
                stream_.advance(at + 1);
                return;
            }
        } else if (endChar == '|' && count <= 0) {
            stream_.advance(at + 1);
            return;
        }
    }
    stream_.advance(size);
}

// The terminator after the token decides what follows. '}' writes the value, and '?' tests whether
// it is non-empty. Any other terminator reads an operand up to the next '?': '=', '!', '<' and '>'
// compare with it, and the rest count as true. A true test expands up to '|' and skips to '}'; a
// false one skips to '|' and expands up to '}'.
void TemplateReader::marker(TemplateOutput& out, int index, int level) {
    TemplateExpansion& ex = *expansion_;
    char* token = ex.tokenBuffer(level);
    // The token is read from the stream's bytes at once.
    const char* text = stream_.rest();
    const size_t available = stream_.restSize();
    const size_t most = TemplateExpansion::kTokenSize - 2;  // bytes of a token that are used
    size_t at = 0;
    while (at < available) {
        unsigned char b = static_cast<unsigned char>(text[at]);
        if (kTokenEnd[b] || (b == '?' && at > 0))
            break;
        // Bytes past the token's room are passed over but not stored, so a long name is cut, not
        // split.
        if (at < most)
            token[at] = static_cast<char>(b);  // tokens are short: a byte loop beats a call
        at++;
    }
    if (at == available) {
        stream_.advance(at);
        return;  // the stream ended inside the marker
    }
    const int term = static_cast<unsigned char>(text[at]);
    const size_t n = at < most ? at : most;
    token[n] = '\0';
    stream_.advance(at + 1);
    // A '{' followed directly by a tab or newline is written as text together with that byte.
    if (n == 0 && (term == '\t' || term == '\n')) {
        out.put('{');
        out.put(static_cast<char>(term));
        return;
    }
    // Only tokens of 239 bytes or fewer are included; a longer include name is ignored.
    if (token[0] == '[') {
        loop(out, token + 1, level);
        return;
    }
    if (token[0] == '.') {
        if (n <= 239)
            include(out, token + 1);
        return;
    }

    char* value = ex.valueBuffer(level);
    value[0] = '\0';
    ValueKind kind = ValueKind::Text;
    int length = -1;
    bool condition = false;
    if (token[0] == '#') {
        // A lone '#' writes the loop number counted from 1 (pass 0 writes 1, 0 outside a loop);
        // "#name" writes that name's count. Either way the test counts as true.
        long number = token[1] == '\0' ? (index == kTemplateNoIndex ? 0 : static_cast<long>(index) + 1)
                                       : lookupCount(token + 1);
        length = std::snprintf(value, TemplateExpansion::kValueSize, "%ld", number);
        condition = true;
    } else if (token[0] == '~' && token[1] == '\0') {
        // '~' is true on odd indices, so in a loop the second, fourth and later even-numbered rows
        // take the first branch.
        condition = index != kTemplateNoIndex && (index & 1) != 0;
        length = 0;
    } else if (token[0] == '?') {
        // A leading '?' only marks a test; the name after it is looked up like a plain one, and an
        // unknown name reads as empty.
        int at = cutIndexSuffix(token + 1, index);
        length = lookupValue(token + 1, at, false, value, TemplateExpansion::kValueSize, &kind);
        if (length < 0) {
            value[0] = '\0';
            length = 0;
        }
        condition = length > 0;
    } else {
        int at = cutIndexSuffix(token, index);
        length = lookupValue(token, at, false, value, TemplateExpansion::kValueSize, &kind);
        condition = length > 0;
        if (length < 0)
            length = 0;
    }

    if (term == '}') {
        writeTemplateValue(out, value, static_cast<size_t>(length), kind);
        return;
    }
    if (term != '?') {
        char* operand = ex.operandBuffer(level);
        if (!readOperand(operand, index)) {
            ex.stopped = true;  // the stream ended inside the operand
            return;
        }
        switch (term) {
        // '=' and '!' compare text ignoring case. '<' and '>' compare the numbers atoi reads, so
        // text that is not a number counts as 0.
        case '=': condition = strcasecmp(value, operand) == 0; break;
        case '!': condition = strcasecmp(value, operand) != 0; break;
        case '<': condition = std::atoi(value) < std::atoi(operand); break;
        case '>': condition = std::atoi(value) > std::atoi(operand); break;
        default: condition = true; break;
        }
    }
    if (condition) {
        expand(out, index, '|');
        skip('}');
    } else {
        skip('|');
        expand(out, index, '}');
    }
}

// Collects the operand up to '?'. '#' adds the loop number (index + 1), "{name}" adds that name's
// value, and '\\' adds the next byte as it is. After an empty nested value, the rest adds nothing:
// "x{a}y" with an empty a gives "x".
bool TemplateReader::readOperand(char* operand, int index) {
    const size_t cap = TemplateExpansion::kValueSize - 1;
    size_t n = 0;
    bool ended = false;  // an empty nested value ends the operand
    auto append = [&](const char* text, size_t count) {
        for (size_t i = 0; i < count && n < cap && !ended; i++)
            operand[n++] = text[i];
    };
    for (;;) {
        int c = stream_.get();
        if (c < 0) {
            operand[n] = '\0';
            return false;
        }
        if (c == '?')
            break;
        if (c == '#') {
            char text[24];
            int len = std::snprintf(text, sizeof text, "%ld",
                                    index == kTemplateNoIndex ? 0L : static_cast<long>(index) + 1);
            append(text, static_cast<size_t>(len));
        } else if (c == '{') {
            // A nested marker without further nesting: read its name.
            char name[TemplateExpansion::kTokenSize];
            size_t m = 0;
            for (;;) {
                int d = stream_.get();
                if (d < 0) {
                    operand[n] = '\0';
                    return false;
                }
                if (d == '}')
                    break;
                if (m < sizeof name - 1)
                    name[m++] = static_cast<char>(d);
            }
            name[m] = '\0';
            if (ended)
                continue;
            // The value goes straight into the operand, so it may be as
            // long as the operand's room.
            char* nested = operand + n;
            // room includes the NUL's byte, so a nested value can fill the operand up to cap.
            const size_t room = cap - n + 1;
            int len;
            // A nested "?name" is looked up as name, and "#name" gives that name's loop count.
            const char* lookup = name[0] == '?' ? name + 1 : name;
            if (lookup[0] == '#') {
                len = std::snprintf(nested, room, "%d", lookupCount(lookup + 1));
            } else {
                char copy[TemplateExpansion::kTokenSize];
                std::snprintf(copy, sizeof copy, "%s", lookup);
                int at = cutIndexSuffix(copy, index);
                ValueKind kind;
                len = lookupValue(copy, at, false, nested, room, &kind);
            }
            if (len <= 0)
                ended = true;  // an empty value ends the operand
            else
                n += std::strlen(nested);
        } else if (c == '\\') {
            int d = stream_.get();
            if (d < 0) {
                operand[n] = '\0';
                return false;
            }
            char byte = static_cast<char>(d);
            append(&byte, 1);
        } else {
            char byte = static_cast<char>(c);
            append(&byte, 1);
        }
    }
    operand[n] = '\0';
    return true;
}

// The spec is either a fixed count ("[3") or a count name with an optional start offset. With
// "[items+2", the body runs lookupCount("items") times with indices 2, 3 and so on. The last sign
// followed by a digit is taken as the offset.
void TemplateReader::loop(TemplateOutput& out, const char* spec, int level) {
    (void)level;
    int count;
    int first = 0;
    if (std::isdigit(static_cast<unsigned char>(spec[0]))) {
        count = std::atoi(spec);
    } else {
        char name[TemplateExpansion::kTokenSize];
        std::snprintf(name, sizeof name, "%s", spec);
        char* sign = nullptr;
        for (char* p = name + 1; *p != '\0'; p++) {
            if ((*p == '+' || *p == '-') && std::isdigit(static_cast<unsigned char>(p[1])))
                sign = p;
        }
        if (sign != nullptr) {
            first = *sign == '+' ? std::atoi(sign + 1) : -std::atoi(sign + 1);
            *sign = '\0';
        }
        count = lookupCount(name);
    }
    // A count of zero or less skips the body to its '}' without expanding it.
    if (count <= 0) {
        skip('}');
        return;
    }
    // kTemplateMaxLoopPasses caps a single loop; loopPasses counts passes across the whole page,
    // including nested loops.
    if (count > kTemplateMaxLoopPasses)
        count = kTemplateMaxLoopPasses;
    // Each pass seeks back to the body start and expands it up to '}', which leaves the stream
    // just after the body.
    const size_t body = stream_.tell();
    for (int pass = 0; pass < count; pass++) {
        if (expansion_->stopped || out.overLimit())
            break;
        if (++expansion_->loopPasses > kTemplateMaxPagePasses) {
            char text[80];
            int n = std::snprintf(text, sizeof text, kPassesText, kTemplateMaxPagePasses);
            writeEnding(out, text, static_cast<size_t>(n));
            expansion_->stopped = true;
            break;
        }
        stream_.seek(body);
        expand(out, first + pass, '}');
    }
    // After an early stop the stream may sit inside the body, so it is rewound and skipped to the
    // body's end.
    if (expansion_->stopped || out.overLimit()) {
        stream_.seek(body);
        skip('}');
    }
}

// The path is appended to kTemplateDir as written, so "{./head.html}" reads
// "/romfs/templates/head.html". A file that cannot be opened adds nothing.
void TemplateReader::include(TemplateOutput& out, const char* path) {
    std::string file = mapPath(std::string(kTemplateDir) + path);
    TemplateStream stream;
    if (!stream.openFile(file))
        return;
    TemplateReader reader(variables_, stream, expansion_);
    reader.expand(out, kTemplateNoIndex, 0);
}

// "$_" writes the index, "$_3" pads it with zeros to 3 digits (7 gives 007, width at most 32), and
// "$_+5" adds 5 (7 gives 12). "_name" is looked up without the index, "-name" asks for display
// text, and other names pass through with the index.
int TemplateReader::lookupValue(const char* token, int index, bool display, char* buffer, size_t size,
                                ValueKind* kind) {
    *kind = ValueKind::Text;
    if (size == 0)
        return -1;
    buffer[0] = '\0';
    // An index of -1 is treated as no index, and a notice goes to stderr.
    if (index == -1) {
        std::fputs("ill value -1 for element?! ...fixed\n", stderr);
        index = kTemplateNoIndex;
    }
    if (token[0] == '$' && token[1] == '_') {
        if (index == kTemplateNoIndex)
            return 0;  // outside a loop there is no index to write
        const char* rest = token + 2;
        int n;
        if (rest[0] == '\0') {
            n = std::snprintf(buffer, size, "%d", index);
        } else if (std::isdigit(static_cast<unsigned char>(rest[0]))) {
            int width = std::atoi(rest);
            if (width > 32)
                width = 32;
            n = std::snprintf(buffer, size, "%*.*d", width, width, index);
        } else if (rest[0] == '+') {
            n = std::snprintf(buffer, size, "%ld", static_cast<long>(index) + std::atoi(rest + 1));
        } else {
            return variables_.lookupVariable(token, index, display, buffer, size, kind);
        }
        // snprintf reports the length before cutting, so it is capped to the bytes actually
        // stored.
        return n < 0 ? -1 : (static_cast<size_t>(n) < size ? n : static_cast<int>(size - 1));
    }
    if (token[0] == '_' && token[1] != '_')
        return variables_.lookupVariable(token + 1, kTemplateNoIndex, display, buffer, size, kind);
    if (token[0] == '-')
        return variables_.lookupVariable(token + 1, index, true, buffer, size, kind);
    return variables_.lookupVariable(token, index, display, buffer, size, kind);
}

// The M and the letter after it are held back across calls until the next byte shows whether a
// macro starts. For "MLx", "ML" is written once 'x' arrives. ML( puts the translation in quotes;
// Ml( does not.
void TemplateReader::putTranslated(TemplateOutput& out, int byte, int& held) {
    // held: 0 nothing, 'M' an M, 'L' or 'l' the M and that letter.
    for (;;) {
        if (held == 0) {
            if (byte == 'M') {
                held = 'M';
                return;
            }
            out.put(static_cast<char>(byte));
            return;
        }
        if (held == 'M' && (byte == 'L' || byte == 'l')) {
            held = byte;
            return;
        }
        if (held != 'M' && byte == '(') {
            bool quoted = held == 'L';
            held = 0;
            // A '"' right after the '(' is consumed here, so translateMacro begins with the text
            // itself.
            if (templatePeekMatches(stream_, "\""))
                stream_.get();
            translateMacro(out, quoted);
            return;
        }
        // Not a macro: the held bytes go out as they were, and this byte is
        // looked at afresh (it may begin a macro itself).
        flushHeld(out, held);
    }
}

void TemplateReader::flushHeld(TemplateOutput& out, int& held) {
    if (held == 0)
        return;
    out.put('M');
    if (held != 'M')
        out.put(static_cast<char>(held));
    held = 0;
}

// Reads up to the ')' that closes the macro. Inner parentheses stay in the text and quote marks
// are dropped; after a second '"', the rest up to ')' is ignored.
void TemplateReader::translateMacro(TemplateOutput& out, bool quoted) {
    TemplateExpansion& ex = *expansion_;
    char* text = ex.macroText;
    size_t n = 0;
    int depth = 0;
    bool quoteSeen = false;
    bool textDone = false;
    for (;;) {
        int c = stream_.get();
        if (c < 0)
            break;
        if (c == ')' && depth == 0)
            break;
        if (textDone)
            continue;  // the rest up to the closing ')'
        if (c == '"') {
            if (quoteSeen) {
                textDone = true;
                continue;
            }
            quoteSeen = true;
            continue;
        }
        if (c == '(')
            depth++;
        else if (c == ')')
            depth--;
        // At most 254 bytes of macro text are kept, and the rest is read but dropped.
        if (n < 254)
            text[n++] = static_cast<char>(c);
    }
    text[n] = '\0';
    int length = variables_.translate(text, ex.macroTranslation, sizeof ex.macroTranslation);
    // A failed translation writes nothing between the quotes.
    if (length < 0)
        length = 0;
    if (quoted)
        out.put('"');
    out.write(ex.macroTranslation, static_cast<size_t>(length));
    if (quoted)
        out.put('"');
}
