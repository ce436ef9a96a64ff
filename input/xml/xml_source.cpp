#include "input/xml/xml_source.h"

#include <climits>
#include <cstdio>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "input/text_converter.h"

namespace {

// libxml2's complaints during one parse on this thread, each as one line with its position
// instead of libxml2's excerpt of the document (80 bytes, which may end inside a character)
// and its caret line.
class GOneLineComplaints {
  public:
    // what: the failure message's subject ("The snapshot F"); name: the lines' file name.
    GOneLineComplaints(const std::string& what_, const std::string& name_)
        : what(what_),
          name(name_),
          savedHandler(xmlStructuredError),
          savedContext(xmlStructuredErrorContext) {
        xmlSetStructuredErrorFunc(this, &GOneLineComplaints::note);
    }
    ~GOneLineComplaints() { xmlSetStructuredErrorFunc(savedContext, savedHandler); }
    GOneLineComplaints(const GOneLineComplaints&) = delete;
    GOneLineComplaints& operator=(const GOneLineComplaints&) = delete;

    // A document was made: what libxml2 warned of or recovered from, on standard error.
    void print() const {
        for (const std::string& line : lines) std::cerr << line << '\n';
        if (count > lines.size()) {
            std::cerr << name << ": " << count - lines.size()
                      << " more complaints of the XML parser\n";
        }
        std::cerr.flush();
    }

    // None was made: the first error, which the later ones follow from, and their count;
    // a file that cannot be read gives only a warning.
    std::string failure() const {
        if (firstError.empty() && firstWarning.empty()) return what + " is not well-formed XML.";
        if (firstError.empty()) return what + " cannot be read: " + firstWarning + ".";
        const std::size_t more = errors - 1;
        return what + " is not well-formed XML: " + firstError +
               (more == 0 ? ""
                          : " (and " + std::to_string(more) + " more error" +
                                (more == 1 ? "" : "s") + ")") +
               ".";
    }

  private:
    static constexpr std::size_t shownLines = 10;

    static void note(void* data, xmlErrorPtr error) {
        if (error == nullptr) return;
        GOneLineComplaints& said = *static_cast<GOneLineComplaints*>(data);
        const std::string message = printable(error->message == nullptr ? "" : error->message);
        std::string at;
        if (error->line > 0) {
            at = "line " + std::to_string(error->line);
            if (error->int2 > 0) at += ", column " + std::to_string(error->int2);
        }
        const bool isError = error->level != XML_ERR_WARNING;
        const std::string complaint = (at.empty() ? "" : at + ": ") + message;
        if (isError && ++said.errors == 1) said.firstError = complaint;
        if (!isError && said.firstWarning.empty()) said.firstWarning = complaint;
        if (++said.count <= shownLines) {
            std::string line = said.name;
            if (error->line > 0) {
                line += ":" + std::to_string(error->line);
                if (error->int2 > 0) line += ":" + std::to_string(error->int2);
            }
            said.lines.push_back(line + ": " + (isError ? "error: " : "warning: ") + message);
        }
    }

    // libxml2's text on one line: its line feeds as spaces, the trailing one dropped, other
    // control bytes and any byte of text that is not UTF-8 as \xNN.
    static std::string printable(std::string text) {
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        const bool utf8 = isValidUtf8(text);
        std::string line;
        for (const char c : text) {
            const unsigned char byte = static_cast<unsigned char>(c);
            if (c == '\n') {
                line += ' ';
            } else if (byte < 0x20 || byte == 0x7f || (!utf8 && byte >= 0x80)) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
                line += escaped;
            } else {
                line += c;
            }
        }
        return line;
    }

    std::string what;
    std::string name;
    xmlStructuredErrorFunc savedHandler;
    void* savedContext;
    std::vector<std::string> lines;  // the first shownLines
    std::size_t count = 0;
    std::size_t errors = 0;
    std::string firstError;
    std::string firstWarning;
};

}  // namespace

GXmlSource::GXmlSource(const std::string& path, GXmlComplaints complaints)
    : doc(nullptr), context(nullptr), result(nullptr), nodes(nullptr), released(false) {
    xmlInitParser();
    xmlCheckVersion(20632);  // the oldest libxml2 this program is written for
    // The options of a plain xmlParseFile, with the name dictionary and small text nodes
    // kept inside their nodes: the same tree, parsed in half the time.
    if (complaints == GXmlComplaints::asLibxml2Prints) {
        doc = xmlReadFile(path.c_str(), nullptr, XML_PARSE_COMPACT);
        openContext(false);
        return;
    }
    std::string failure;
    {
        const GOneLineComplaints said("The snapshot " + path, path);
        doc = xmlReadFile(path.c_str(), nullptr, XML_PARSE_COMPACT);
        if (doc != nullptr) {
            said.print();
        } else {
            failure = said.failure();
        }
    }
    openContext(true, failure);
}

GXmlSource::GXmlSource(const std::string& bytes, const std::string& name)
    : doc(nullptr), context(nullptr), result(nullptr), nodes(nullptr), released(false) {
    xmlInitParser();
    xmlCheckVersion(20632);
    std::string failure = "The snapshot is larger than libxml2 parses (2 GiB).";
    if (bytes.size() <= static_cast<std::size_t>(INT_MAX)) {
        const GOneLineComplaints said("The snapshot", name);
        doc = xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), name.c_str(), nullptr,
                            XML_PARSE_COMPACT);
        if (doc != nullptr) {
            said.print();
        } else {
            failure = said.failure();
        }
    }
    openContext(true, failure);
}

void GXmlSource::openContext(bool described, const std::string& failure) {
    if (doc == nullptr) {
        xmlCleanupParser();
        if (described) throw std::runtime_error(failure);
        throw std::exception();
    }
    context = xmlXPathNewContext(doc);
    if (context == nullptr) {
        xmlFreeDoc(doc);
        xmlCleanupParser();
        throw std::exception();
    }
}

GXmlSource::~GXmlSource() { release(); }

void GXmlSource::evaluate(const std::string& expression) {
    xmlXPathObjectPtr evaluated =
        xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(expression.c_str()), context);
    if (evaluated == nullptr) {
        throw std::logic_error("Unable to evaluate xpath expression " + expression);
    }
    if (result != nullptr) xmlXPathFreeObject(result);
    result = evaluated;
    nodes = result->nodesetval;
}

int GXmlSource::count() const { return nodes == nullptr ? 0 : nodes->nodeNr; }

xmlNodePtr GXmlSource::node(int position) const { return nodes->nodeTab[position]; }

void GXmlSource::release() {
    if (released) return;
    released = true;
    nodes = nullptr;
    if (result != nullptr) xmlXPathFreeObject(result);
    result = nullptr;
    xmlXPathFreeContext(context);
    xmlFreeDoc(doc);
    xmlCleanupParser();
}
