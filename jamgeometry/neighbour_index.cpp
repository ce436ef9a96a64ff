/*
 * Answers, for one jam, whether others with the same map key and direction signature precede or
 * follow it, and whether one starts within reach of its end. Jams are filed in groups, four per
 * key, and within a group by the grid cell of their start, so that factsFor searches nine cells
 * instead of the whole group. Jams with extreme coordinates stay out of the grid, in a list that
 * is searched in full. The index points at the caller's jams, so update must follow each change of
 * a polyline before the next query.
 */
#include "jamgeometry/neighbour_index.h"

#include <climits>
#include <cmath>

#include "jamgeometry/arrows.h"

namespace JamGeometry {

namespace {

// Two points with coordinates of at most this size lie less than 2^31 m apart, so their
// whole-metre distance is an ordinary int; only other points need an exact look.
constexpr double normalLimit = 5e8;

// Per axis two such points differ by at most 1e9, so their distance stays below about 1.42e9. A
// NaN coordinate fails the comparison and counts as not normal.
bool isNormal(const GJamPoint& point) {
    return std::fabs(point.x) <= normalLimit && std::fabs(point.y) <= normalLimit;
}

// Packs the two signs into 0..3: a line with falling x and rising y gives 0 + 1 = 1.
int signatureIndex(const std::vector<GJamPoint>& polyline) {
    const DirectionSignature signature = directionSignature(polyline);
    return (signature.first > 0 ? 2 : 0) + (signature.second > 0 ? 1 : 0);
}

}  // namespace

// Distances are truncated before they are compared, so with reach 100 a start 100.9 m away still
// counts. Cells of reach + 2, here 102 m, are wider than that, which keeps such a start at most
// one cell away on each axis.
GNeighbourIndex::GNeighbourIndex(const GJamMap& jams, int reach_)
    : reach(reach_), cellSize(reach_ + 2.0) {
    slots.reserve(jams.size());
    slotOf.reserve(jams.size());
    int region = -1;
    const std::string* previousKey = nullptr;
    for (const auto& entry : jams) {
        // A new key is noticed only by comparing with the entry before, so entries of equal key
        // must be adjacent in the map. Region r owns groups 4r to 4r + 3.
        if (previousKey == nullptr || *previousKey != entry.first) {
            ++region;
            previousKey = &entry.first;
            for (int k = 0; k < 4; ++k) groups.push_back(std::make_unique<Group>());
        }
        Slot slot;
        slot.jam = &entry.second;
        slot.region = region;
        slots.push_back(slot);
        // Jams are found again by address; a copy of a jam is unknown to the index.
        slotOf.emplace(&entry.second, static_cast<int>(slots.size()) - 1);
        insert(static_cast<int>(slots.size()) - 1);
    }
}

// Column and row share one integer, so a neighbouring cell's key is reached by adding to it.
// Negative rows stay distinct: column 1, row -1 gives 4294967295, a row that column 0 cannot have
// for normal points. Other points must not come here, as their quotient may not fit the cast.
std::int64_t GNeighbourIndex::cellOf(double x, double y) const {
    const auto column = static_cast<std::int64_t>(std::floor(x / cellSize));
    const auto row = static_cast<std::int64_t>(std::floor(y / cellSize));
    return column * 4294967296LL + row;
}

void GNeighbourIndex::insert(int index) {
    Slot& slot = slots[static_cast<std::size_t>(index)];
    const GJam& jam = *slot.jam;
    // An empty line has no ends to file; group -1 marks the slot as being in no group.
    if (jam.polyline.empty()) {
        slot.group = -1;
        return;
    }
    slot.group = slot.region * 4 + signatureIndex(jam.polyline);
    Group& group = *groups[static_cast<std::size_t>(slot.group)];
    slot.memberPosition = group.members.size();
    group.members.push_back(index);
    // Both ends must qualify: the start is filed in the grid, and the end picks the cells to
    // search in factsFor.
    slot.normal = isNormal(jam.polyline.front()) && isNormal(jam.polyline.back());
    if (slot.normal) {
        ++group.normalCount;
        slot.cell = cellOf(jam.polyline.front().x, jam.polyline.front().y);
        std::vector<int>& cell = group.cells[slot.cell];
        slot.cellPosition = cell.size();
        cell.push_back(index);
    } else {
        group.abnormal.push_back(index);
    }
}

// Works from the group, cell and positions stored in the slot, not from the polyline, which has
// usually changed by the time update calls this.
void GNeighbourIndex::remove(int index) {
    Slot& slot = slots[static_cast<std::size_t>(index)];
    if (slot.group < 0) return;
    Group& group = *groups[static_cast<std::size_t>(slot.group)];
    // Swap-remove, keeping the positions of the moved entries up to date.
    const int lastMember = group.members.back();
    // Removing 4 from 4, 7, 9 gives 9, 7 and sets the position of 9 to 0. If the entry is itself
    // the last, it is overwritten with itself and then popped.
    group.members[slot.memberPosition] = lastMember;
    slots[static_cast<std::size_t>(lastMember)].memberPosition = slot.memberPosition;
    group.members.pop_back();
    if (slot.normal) {
        --group.normalCount;
        std::vector<int>& cell = group.cells[slot.cell];
        const int lastInCell = cell.back();
        cell[slot.cellPosition] = lastInCell;
        slots[static_cast<std::size_t>(lastInCell)].cellPosition = slot.cellPosition;
        cell.pop_back();
        if (cell.empty()) group.cells.erase(slot.cell);
    } else {
        // No position is stored for this list, hence the search.
        for (std::size_t k = 0; k < group.abnormal.size(); ++k) {
            if (group.abnormal[k] == index) {
                group.abnormal.erase(group.abnormal.begin() + static_cast<long>(k));
                break;
            }
        }
    }
    slot.group = -1;
}

void GNeighbourIndex::update(const GJam& jam) {
    const auto found = slotOf.find(&jam);
    if (found == slotOf.end()) return;
    remove(found->second);
    insert(found->second);
}

// Tells whether a candidate other than the jam lies at a measurable distance, however far: its end
// from the jam's start for a predecessor, its start from the jam's end for a successor. INT_MAX
// stands for too far or not a number. Candidates have at least one point, since insert files no
// empty line.
bool GNeighbourIndex::anyFiniteAmong(const std::vector<int>& candidates, int self,
                                     bool predecessor) const {
    const GJam& jam = *slots[static_cast<std::size_t>(self)].jam;
    for (int index : candidates) {
        if (index == self) continue;
        const GJam& other = *slots[static_cast<std::size_t>(index)].jam;
        const int distance = predecessor
                                 ? wholeMetreDistance(jam.polyline.front(), other.polyline.back())
                                 : wholeMetreDistance(other.polyline.front(), jam.polyline.back());
        if (distance < INT_MAX) return true;
    }
    return false;
}

bool GNeighbourIndex::anyStartWithinReach(const std::vector<int>& candidates, int self,
                                          const GJamPoint& end) const {
    for (int index : candidates) {
        if (index == self) continue;
        const GJam& other = *slots[static_cast<std::size_t>(index)].jam;
        if (wholeMetreDistance(other.polyline.front(), end) <= reach) return true;
    }
    return false;
}

GNeighbourFacts GNeighbourIndex::factsFor(const GJam& jam) const {
    GNeighbourFacts facts;
    const auto found = slotOf.find(&jam);
    // An unindexed or empty jam gets the default facts.
    if (found == slotOf.end() || jam.polyline.empty()) return facts;
    const int self = found->second;
    const Slot& slot = slots[static_cast<std::size_t>(self)];
    const Group& group = *groups[static_cast<std::size_t>(slot.group)];
    const GJamPoint& end = jam.polyline.back();

    if (!slot.normal) {
        // Rare: coordinates far outside the world; look at every member exactly.
        facts.hasPredecessor = anyFiniteAmong(group.members, self, true);
        facts.hasSuccessor = anyFiniteAmong(group.members, self, false);
        facts.successorWithinReach = anyStartWithinReach(group.members, self, end);
        return facts;
    }

    // Every other normal member is at a finite distance from a normal jam.
    const bool othersNormal = group.normalCount > 1;
    // normalCount includes the jam itself, so only a count above 1 proves another. Failing that,
    // the abnormal members are measured, since one of them may still have an ordinary point at the
    // end that matters.
    facts.hasPredecessor = othersNormal || anyFiniteAmong(group.abnormal, self, true);
    facts.hasSuccessor = othersNormal || anyFiniteAmong(group.abnormal, self, false);

    // A start within reach of the end lies in the end's grid cell or one next to it.
    const std::int64_t centre = cellOf(end.x, end.y);
    for (std::int64_t dx = -1; dx <= 1 && !facts.successorWithinReach; ++dx) {
        for (std::int64_t dy = -1; dy <= 1 && !facts.successorWithinReach; ++dy) {
            const auto cell = group.cells.find(centre + dx * 4294967296LL + dy);
            if (cell != group.cells.end()) {
                facts.successorWithinReach = anyStartWithinReach(cell->second, self, end);
            }
        }
    }
    // Abnormal members are in no cell, yet their start can be ordinary and close when only their
    // end is extreme.
    facts.successorWithinReach =
        facts.successorWithinReach || anyStartWithinReach(group.abnormal, self, end);
    return facts;
}

}  // namespace JamGeometry
