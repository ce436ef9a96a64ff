// The input XML file parsed by libxml2 with its default settings, and the node set of one
// XPath expression over it. Created by the driver; read by the jam reader.
#pragma once

#include <libxml/parser.h>
#include <libxml/xpath.h>

#include <string>

class GXmlSource {
  public:
    // Parses the file; throws a plain std::exception when it cannot be read or parsed
    // (libxml2 reports the details itself) or when no XPath context can be made.
    explicit GXmlSource(const std::string& path);
    ~GXmlSource();
    GXmlSource(const GXmlSource&) = delete;
    GXmlSource& operator=(const GXmlSource&) = delete;

    // Throws std::logic_error when the expression cannot be evaluated.
    void evaluate(const std::string& expression);

    int count() const;
    xmlNodePtr node(int position) const;

    // Frees the evaluation result, the context and the document, then cleans up the
    // parser, in that order; later calls do nothing.
    void release();

  private:
    xmlDocPtr doc;
    xmlXPathContextPtr context;
    xmlXPathObjectPtr result;
    xmlNodeSetPtr nodes;
    bool released;
};
