// The XML snapshot format: its row of the format list, whose reader reads the document in
// parts on several threads where it can (input/xml/parallel_read.h) and else walks the
// whole tree libxml2 parses (input/xml/xml_source.h, input/xml/jam_reader.h).
#pragma once

#include "input/input_formats.h"

GInputFormat xmlInputFormat();
