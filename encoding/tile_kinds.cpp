/*
 * Looks up rows of the constant tileKindTable by scanning it in order, so the first matching row
 * wins and the pointers handed out stay valid for the whole run. Image and records rows are paired
 * by equal scale and equal encoding function, not by name. The feed functions share one list of
 * distinct names, built on first use, whose positions are the feed indexes.
 */
#include "encoding/tile_kinds.h"

#include <cstring>
#include <vector>

namespace GTileKinds {

namespace {

bool same(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

// The feed's keys in the order of their first row.
const std::vector<const char*>& feedKeys() {
    static const std::vector<const char*> keys = [] {
        std::vector<const char*> found;
        for (const GTileKind& kind : tileKindTable) {
            bool listed = false;
            for (const char* key : found) listed = listed || same(key, kind.name);
            // The five rows give three keys, png, js and mvt: the "@2x" rows repeat names already
            // found.
            if (!listed) found.push_back(kind.name);
        }
        return found;
    }();
    return keys;
}

}  // namespace

const GTileKind* image(const std::string& name, int scale) {
    for (const GTileKind& kind : tileKindTable) {
        if (!kind.records && kind.scale == scale && name == kind.name) return &kind;
    }
    return nullptr;
}

const GTileKind& imageOf(const GTileKind& kind) {
    if (!kind.records) return kind;
    for (const GTileKind& other : tileKindTable) {
        // The "@2x" js row finds the "@2x" png row, as both hold scale 2 and &GPngTiles::make.
        if (!other.records && other.scale == kind.scale && other.encoding == kind.encoding) {
            return other;
        }
    }
    return kind;
}

const GTileKind* recordsOf(const GTileKind& image) {
    for (const GTileKind& other : tileKindTable) {
        if (other.records && other.scale == image.scale && other.encoding == image.encoding) {
            return &other;
        }
    }
    // The mvt row ends here: no records row has its encoding.
    return nullptr;
}

const GTileKind* find(const std::string& suffix, const std::string& extension, int grid) {
    for (const GTileKind& kind : tileKindTable) {
        if (suffix == kind.suffix && extension == kind.extension && onGrid(kind, grid)) return &kind;
    }
    return nullptr;
}

bool isExtension(const std::string& text) {
    for (const GTileKind& kind : tileKindTable) {
        // Steps over the dot, so each extension in the table must start with one.
        if (text == kind.extension + 1) return true;
    }
    return false;
}

const GTileKind* ofDocument(const std::string& path) {
    for (const GTileKind& kind : tileKindTable) {
        if (kind.document != nullptr && path == kind.document) return &kind;
    }
    return nullptr;
}

std::size_t feedKeyCount() { return feedKeys().size(); }

// Unchecked: index must be below feedKeyCount().
const char* feedKey(std::size_t index) { return feedKeys()[index]; }

std::size_t feedIndexOf(const std::string& name) {
    const std::vector<const char*>& keys = feedKeys();
    for (std::size_t k = 0; k < keys.size(); ++k) {
        if (name == keys[k]) return k;
    }
    // An unknown name gives the key count, which is no valid index for feedKey().
    return keys.size();
}

std::size_t feedIndexOf(const GTileKind& kind) { return feedIndexOf(kind.name); }

}  // namespace GTileKinds
