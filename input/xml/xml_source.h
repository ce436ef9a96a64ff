// The input XML file parsed by libxml2 with its default settings, and the node set of one
// XPath expression over it. Made by the XML reader; walked by the jam walk (jam_reader.h).
#pragma once

#include <libxml/parser.h>
#include <libxml/xpath.h>

#include <string>

// How libxml2's complaints about a document reach standard error: as libxml2 prints them,
// each with an excerpt of the document and a caret line (the default mode), or one line each
// with its position, and a failure's in its exception.
enum class GXmlComplaints { asLibxml2Prints, oneLineEach };

class GXmlSource {
  public:
    // Parses the file; throws a plain std::exception when it cannot be read or parsed
    // (libxml2 reports the details itself) or when no XPath context can be made. With
    // oneLineEach, a document that cannot be parsed throws std::runtime_error naming the
    // file and libxml2's first error with its line and column.
    explicit GXmlSource(const std::string& path,
                        GXmlComplaints complaints = GXmlComplaints::asLibxml2Prints);
    // The same for a document already read into memory (a server reads the file once, for
    // its digest and its jams); name is the document's URL in messages. Complaints come one
    // line each; a document that cannot be parsed throws std::runtime_error with libxml2's
    // first error.
    GXmlSource(const std::string& bytes, const std::string& name);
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
    void openContext(bool described, const std::string& failure = std::string());

    xmlDocPtr doc;
    xmlXPathContextPtr context;
    xmlXPathObjectPtr result;
    xmlNodeSetPtr nodes;
    bool released;
};
