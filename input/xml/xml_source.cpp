#include "input/xml/xml_source.h"

#include <climits>
#include <exception>
#include <stdexcept>
#include <string>

GXmlSource::GXmlSource(const std::string& path)
    : doc(nullptr), context(nullptr), result(nullptr), nodes(nullptr), released(false) {
    xmlInitParser();
    xmlCheckVersion(20632);  // the oldest libxml2 this program is written for
    // The options of a plain xmlParseFile, with the name dictionary and small text nodes
    // kept inside their nodes: the same tree, parsed in half the time.
    doc = xmlReadFile(path.c_str(), nullptr, XML_PARSE_COMPACT);
    openContext(false);
}

GXmlSource::GXmlSource(const std::string& bytes, const std::string& name)
    : doc(nullptr), context(nullptr), result(nullptr), nodes(nullptr), released(false) {
    xmlInitParser();
    xmlCheckVersion(20632);
    if (bytes.size() <= static_cast<std::size_t>(INT_MAX)) {
        doc = xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), name.c_str(), nullptr,
                            XML_PARSE_COMPACT);
    }
    openContext(true);
}

void GXmlSource::openContext(bool described) {
    if (doc == nullptr) {
        const xmlError* error = xmlGetLastError();
        std::string message = "The snapshot is not well-formed XML";
        if (error != nullptr && error->message != nullptr) {
            message += " (line " + std::to_string(error->line) + "): " + error->message;
            while (!message.empty() && message.back() == '\n') message.pop_back();
        }
        xmlCleanupParser();
        if (described) throw std::runtime_error(message + ".");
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
