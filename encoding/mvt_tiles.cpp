#include "encoding/mvt_tiles.h"

#include "encoding/json_records.h"
#include "encoding/vector_tile.h"

GTileEncoding::Result GMvtTiles::encodeTile(const GTile& tile, std::string& mvt) const {
    mvt = GVectorTile::encodeTile(tile, tilePixels);
    return mvt.empty() ? Result::nothing : Result::image;
}

GDigest GMvtTiles::digest(const GTile& tile, double lineWidth) const {
    // A vector tile holds the pieces' points and their records, not how they are drawn.
    (void)lineWidth;
    std::string input(reinterpret_cast<const char*>(drawDigest(tile, tilePixels, 0, 0, 0).data()),
                      32);
    input += GJson::tileJsonText(tile);
    return sha256(input.data(), input.size());
}
