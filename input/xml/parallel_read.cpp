#include "input/xml/parallel_read.h"

#include "base/console.h"
#include "base/parallel.h"
#include "input/xml/jam_reader.h"

#include <libxml/parser.h>
#include <libxml/xpath.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <vector>

namespace {

// Where the parts of a plain document are. The jams are the children of one element, the
// list (the root, or an element in it): a run is a slice of the list's content, parsed
// inside copies of the start tags of the list and its ancestors.
struct GLayout {
    std::size_t rootStart = 0;  // '<' of the root's start tag
    std::size_t rootEnd = 0;    // after the root's end tag
    std::size_t listContentStart = 0;
    std::size_t listContentEnd = 0;  // '<' of the list's end tag
    std::vector<std::pair<std::size_t, std::size_t>> openers;  // start tags, root to list
    std::vector<std::string> names;                            // their names
    std::vector<std::size_t> children;  // '<' of each element in the list
    std::vector<std::size_t> jams;      // '<' of each element named "jam"
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The scan looks at every tag of the document (each point is one) before any thread can
// start, so it reads bytes through tables and compares names in place.
struct GByteClasses {
    bool nameStart[256] = {};
    bool name[256] = {};
    bool inTag[256] = {};  // what skipTag must look at: quotes, '>' and '<'
    GByteClasses() {
        for (int c = 0; c < 256; ++c) {
            // The C locale's letters and digits: ASCII only.
            const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            nameStart[c] = letter || c == '_' || c == ':';
            name[c] = nameStart[c] || (c >= '0' && c <= '9') || c == '-' || c == '.';
        }
        for (unsigned char c : {'"', '\'', '>', '<'}) inTag[c] = true;
    }
};
const GByteClasses byteClasses;

unsigned char byteAt(const std::string& text, std::size_t at) {
    return static_cast<unsigned char>(text[at]);
}

// A name's bytes in the text.
struct GName {
    std::size_t at = 0, length = 0;
};

bool sameName(const std::string& text, const GName& a, const GName& b) {
    return a.length == b.length &&
           std::memcmp(text.data() + a.at, text.data() + b.at, a.length) == 0;
}

// The name at at (ASCII names only: anything else declines).
bool readName(const std::string& text, std::size_t& at, GName& name) {
    const std::size_t start = at;
    if (at >= text.size() || !byteClasses.nameStart[byteAt(text, at)]) return false;
    while (at < text.size() && byteClasses.name[byteAt(text, at)]) ++at;
    if (at < text.size() && byteAt(text, at) >= 0x80) return false;
    name = GName{start, at - start};
    return true;
}

// Past a tag's attributes to just after its '>'; selfClosing when it ended with "/>".
bool skipTag(const std::string& text, std::size_t& at, bool& selfClosing) {
    const std::size_t size = text.size();
    while (at < size) {
        const char c = text[at];
        if (!byteClasses.inTag[static_cast<unsigned char>(c)]) {
            ++at;
        } else if (c == '"' || c == '\'') {
            const std::size_t close = text.find(c, at + 1);
            if (close == std::string::npos) return false;
            at = close + 1;
        } else if (c == '>') {
            selfClosing = at > 0 && text[at - 1] == '/';
            ++at;
            return true;
        } else {
            return false;  // '<'
        }
    }
    return false;
}

// A comment at at ("<!--"), well formed as XML asks: no "--" inside.
bool skipComment(const std::string& text, std::size_t& at) {
    const std::size_t end = text.find("--", at + 4);
    if (end == std::string::npos || end + 2 >= text.size() || text[end + 2] != '>') return false;
    at = end + 3;
    return true;
}

bool startsWith(const std::string& text, std::size_t at, const char* prefix) {
    return text.compare(at, std::strlen(prefix), prefix) == 0;
}

bool scanDocument(const std::string& text, GLayout& layout) {
    std::size_t at = 0;
    if (startsWith(text, 0, "<?xml") && text.size() > 5 && isBlank(text[5])) {
        const std::size_t end = text.find("?>");
        if (end == std::string::npos) return false;
        const std::string declaration = text.substr(0, end);
        if (declaration.find("version=\"1.0\"") == std::string::npos) return false;
        const std::size_t encoding = declaration.find("encoding=");
        if (encoding != std::string::npos) {
            std::string value = declaration.substr(encoding + 9, 7);
            std::transform(value.begin(), value.end(), value.begin(),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
            if (value != "\"UTF-8\"" && value != "'UTF-8'") return false;
        }
        at = end + 2;
    }
    for (;;) {
        while (at < text.size() && isBlank(text[at])) ++at;
        if (startsWith(text, at, "<!--")) {
            if (!skipComment(text, at)) return false;
            continue;
        }
        break;
    }
    if (at >= text.size() || text[at] != '<' || startsWith(text, at, "</")) return false;
    layout.rootStart = at;
    // The open elements: their start tags' ranges and names.
    std::vector<std::pair<std::size_t, std::size_t>> open;
    std::vector<GName> names;
    std::size_t list = std::string::npos;  // the start of the list element, once a jam is seen
    GName name;
    bool selfClosing = false;
    auto isJam = [&](const GName& tagName) {
        return tagName.length == 3 && std::memcmp(text.data() + tagName.at, "jam", 3) == 0;
    };
    for (;;) {
        at = text.find('<', at);
        if (at == std::string::npos) return false;
        const char next = at + 1 < text.size() ? text[at + 1] : '\0';
        if (next == '!') {
            if (!startsWith(text, at, "<!--")) return false;
            if (!skipComment(text, at)) return false;
            continue;
        }
        if (next == '?') return false;
        const std::size_t tag = at;
        if (next == '/') {
            at += 2;
            if (open.empty() || !readName(text, at, name) || !skipTag(text, at, selfClosing) ||
                !sameName(text, name, names.back())) {
                return false;
            }
            if (open.back().first == list) layout.listContentEnd = tag;
            open.pop_back();
            names.pop_back();
            if (open.empty()) break;
            continue;
        }
        ++at;
        if (!readName(text, at, name) || !skipTag(text, at, selfClosing)) return false;
        if (!open.empty() && open.back().first == list) layout.children.push_back(tag);
        if (isJam(name)) {
            if (open.empty()) return false;
            if (list == std::string::npos) {
                list = open.back().first;
                layout.openers = open;
                for (const GName& opener : names) {
                    layout.names.emplace_back(text, opener.at, opener.length);
                }
                layout.listContentStart = open.back().second;
                layout.children.push_back(tag);
            } else if (open.back().first != list) {
                return false;  // jams in more than one list
            }
            layout.jams.push_back(tag);
        }
        if (!selfClosing) {
            open.emplace_back(tag, at);
            names.push_back(name);
        } else if (open.empty()) {
            return false;  // a root without content
        }
    }
    layout.rootEnd = at;
    // After the root only blanks and comments, as before it.
    while (at < text.size()) {
        if (isBlank(text[at])) {
            ++at;
        } else if (!startsWith(text, at, "<!--") || !skipComment(text, at)) {
            return false;
        }
    }
    return list != std::string::npos;
}

// One run of the root's content, parsed and read.
struct GRun {
    std::size_t begin = 0, end = 0;
    int firstJam = 0;
    int jamCount = 0;
    bool read = false;
    GJamMap jams;
    GBounds bounds;
    std::int64_t speedSum = 0;
    int speedCount = 0;
    std::string messages;  // what the reader printed, held
};

// Any complaint of libxml2 (an error, or a warning the whole read would print), on this
// thread: the run declines.
void noteComplaint(void* complained, xmlErrorPtr) { *static_cast<bool*>(complained) = true; }

void readRun(const std::string& text, const GLayout& layout, const GProjection& projection,
             const GReaderSettings& settings, GRun& run) {
    // The first run begins at the root, the last ends with it; the others are wrapped in the
    // list's and its ancestors' tags.
    std::string document;
    const bool first = run.begin == 0;
    const bool last = run.end == layout.rootEnd;
    if (!first) {
        for (const auto& opener : layout.openers) document.append(text, opener.first, opener.second - opener.first);
    }
    document.append(text, run.begin, run.end - run.begin);
    if (!last) {
        for (auto name = layout.names.rbegin(); name != layout.names.rend(); ++name) {
            document += "</" + *name + ">";
        }
    }
    bool complained = false;
    xmlSetStructuredErrorFunc(&complained, &noteComplaint);  // this thread's handler
    xmlDocPtr doc = xmlReadMemory(document.data(), static_cast<int>(document.size()), nullptr,
                                  nullptr, XML_PARSE_COMPACT);
    xmlSetStructuredErrorFunc(nullptr, nullptr);
    if (doc != nullptr && complained) {
        xmlFreeDoc(doc);
        return;
    }
    if (doc == nullptr) return;
    xmlXPathContextPtr context = xmlXPathNewContext(doc);
    xmlXPathObjectPtr found =
        context == nullptr ? nullptr
                           : xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>("//jam"), context);
    try {
        const int count = found != nullptr && found->nodesetval != nullptr ? found->nodesetval->nodeNr : 0;
        if (found != nullptr && count == run.jamCount) {
            // Said in document order once every run is read, or never, when one declines.
            GHeldMessages held;
            GLXAdaptor reader(run.jams, projection, run.speedSum, run.speedCount, settings);
            reader.startAt(run.firstJam);
            for (int k = 0; k < count; ++k) reader(found->nodesetval->nodeTab[k]);
            reader.closeConverter();
            run.bounds = reader.bounds();
            run.messages = held.take();
            run.read = true;
        }
    } catch (...) {
        // Declined: the read of the whole document says what is wrong.
        run.read = false;
    }
    if (found != nullptr) xmlXPathFreeObject(found);
    if (context != nullptr) xmlXPathFreeContext(context);
    xmlFreeDoc(doc);
}

}  // namespace

bool readJamsInParallel(const std::string& bytes, const GProjection& projection,
                        const GReaderSettings& settings, int threads, GJamMap& jams,
                        GBounds& bounds, std::int64_t& speedSum, int& speedCount) {
    if (threads < 2 || bytes.size() > static_cast<std::size_t>(INT32_MAX) / 2) return false;
    GLayout layout;
    if (!scanDocument(bytes, layout)) return false;
    // Runs of about equal bytes, each beginning at an element of the list (the first at the
    // root, the last ending with it); a few per thread, for balance.
    const std::size_t wanted = std::min<std::size_t>(layout.children.size(),
                                                     static_cast<std::size_t>(threads) * 4);
    // The first run holds the prolog too, so that its parse checks the XML declaration and
    // the comments before the root.
    std::vector<std::size_t> starts{0};
    const std::size_t length = layout.listContentEnd - layout.listContentStart;
    for (std::size_t k = 1; k < wanted; ++k) {
        const std::size_t target = layout.listContentStart + length * k / wanted;
        const auto child = std::lower_bound(layout.children.begin(), layout.children.end(), target);
        if (child != layout.children.end() && *child > starts.back()) starts.push_back(*child);
    }
    std::vector<GRun> runs(starts.size());
    int jamsBefore = 0;
    for (std::size_t k = 0; k < runs.size(); ++k) {
        runs[k].begin = starts[k];
        runs[k].end = k + 1 < starts.size() ? starts[k + 1] : layout.rootEnd;
        const auto first = std::lower_bound(layout.jams.begin(), layout.jams.end(), runs[k].begin);
        const auto last = std::lower_bound(layout.jams.begin(), layout.jams.end(), runs[k].end);
        runs[k].firstJam = jamsBefore;
        runs[k].jamCount = static_cast<int>(last - first);
        jamsBefore += runs[k].jamCount;
    }
    xmlInitParser();  // once, before the threads
    std::atomic<bool> declined{false};
    forEachIndex(runs.size(), threads, [&](std::size_t k) {
        if (declined) return;
        readRun(bytes, layout, projection, settings, runs[k]);
        if (!runs[k].read) declined = true;
    });
    if (declined) return false;
    // Every jam the scan saw was read: what the read of the whole document would find.
    // In document order: a multimap keeps equal keys in the order they come.
    for (GRun& run : runs) {
        releaseMessages(run.messages);
        jams.merge(run.jams);
        bounds.extend(run.bounds);
        speedSum += run.speedSum;
        speedCount += run.speedCount;
    }
    return true;
}
