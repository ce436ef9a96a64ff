// What the arrow pass needs to know of a jam's neighbours (does a predecessor exist, does a
// successor exist, does one start within reach of its end), answered from an index that
// follows each jam's transform, in place of a scan of the whole region per jam. Neighbours
// are the other jams of the same region and direction signature; jam ids are unique, as the
// reader numbers the jams. Used by the arrow pass.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "input/jam.h"

namespace JamGeometry {

struct GNeighbourFacts {
    bool hasPredecessor = false;
    bool hasSuccessor = false;
    bool successorWithinReach = false;
};

class GNeighbourIndex {
  public:
    // Indexes the jams as they stand; reach is the successor distance limit in whole metres.
    GNeighbourIndex(const GJamMap& jams, int reach);
    GNeighbourIndex(const GNeighbourIndex&) = delete;
    GNeighbourIndex& operator=(const GNeighbourIndex&) = delete;

    // The facts for a jam of the indexed map, from its polyline and the others' as indexed.
    GNeighbourFacts factsFor(const GJam& jam) const;

    // Re-indexes a jam whose polyline has changed.
    void update(const GJam& jam);

  private:
    struct Slot {
        const GJam* jam = nullptr;
        int region = 0;
        int group = -1;         // -1 while the jam has no points
        bool normal = false;    // both end points within the range of exact answers
        std::int64_t cell = 0;  // grid cell of the first point (normal slots only)
        std::size_t memberPosition = 0;
        std::size_t cellPosition = 0;
    };
    struct Group {
        std::vector<int> members;
        std::vector<int> abnormal;  // members whose end points are not normal, rarely any
        std::size_t normalCount = 0;
        std::unordered_map<std::int64_t, std::vector<int>> cells;
    };

    void insert(int slot);
    void remove(int slot);
    std::int64_t cellOf(double x, double y) const;
    bool anyFiniteAmong(const std::vector<int>& candidates, int self, bool predecessor) const;
    bool anyStartWithinReach(const std::vector<int>& candidates, int self,
                             const GJamPoint& end) const;

    int reach;
    double cellSize;
    std::vector<Slot> slots;
    std::unordered_map<const GJam*, int> slotOf;
    std::vector<std::unique_ptr<Group>> groups;  // four per region, one per direction signature
};

}  // namespace JamGeometry
