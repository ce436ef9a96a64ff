/*
 * Finds the handler of a path by asking the predicates of one fixed table in order, the first
 * match winning. The counters' labels come from the same table together with tileKindTable, so a
 * new route brings its label along. Paths under a snapshot's prefix are not in the table; only the
 * labelling looks through that prefix.
 */
#include "serving/routes.h"

namespace {

// A path whose last part ends in a kind's extension ("/15/1/2@2x.js"); whether it names a
// tile is the handler's to say.
bool isTilePath(const std::string& path) {
    const std::size_t dot = path.rfind('.');
    return dot != std::string::npos && path.find('/', dot) == std::string::npos &&
           GTileKinds::isExtension(path.substr(dot + 1));
}

bool isTileJson(const std::string& path) { return GTileKinds::ofDocument(path) != nullptr; }
bool isSnapshot(const std::string& path) { return path == "/snapshot"; }
bool isChanges(const std::string& path) { return path == "/changes"; }
bool isHealth(const std::string& path) { return path == "/healthz"; }
bool isMetrics(const std::string& path) { return path == "/metrics"; }
bool isSnapshots(const std::string& path) { return path == "/snapshots"; }
bool isEvents(const std::string& path) { return path == "/events"; }

}  // namespace

const std::vector<GRoute>& routes() {
    // Built once and never changed, so the pointers routeOf gives out stay valid. The tile route
    // has no label of its own, which labelOf and routeLabels take as the sign to use the kinds'
    // names.
    static const std::vector<GRoute> all = {
        {nullptr, &isTilePath, true, &answerTile},
        {"tilejson", &isTileJson, true, &answerTileJson},
        {"snapshot", &isSnapshot, false, &answerSnapshotState},
        {"changes", &isChanges, true, &answerChanges},
        {"healthz", &isHealth, false, &answerHealth},
        {"metrics", &isMetrics, false, &answerMetrics},
        {"snapshots", &isSnapshots, true, &answerSnapshots},
        {"events", &isEvents, false, &answerEvents},
    };
    return all;
}

const GRoute* routeOf(const std::string& path) {
    for (const GRoute& route : routes()) {
        if (route.matches(path)) return &route;
    }
    return nullptr;
}

std::string labelOf(const std::string& path_) {
    // Under a snapshot's prefix, the label of the route it names.
    std::string path = path_;
    // "/s/ID/15/1/2.js" becomes "/15/1/2.js"; "/s/ID" with nothing after it becomes an empty path.
    if (path.compare(0, 3, "/s/") == 0) {
        const std::size_t slash = path.find('/', 3);
        path = slash == std::string::npos ? std::string() : path.substr(slash);
    }
    const GRoute* route = routeOf(path);
    if (route == nullptr) return "other";
    if (route->label != nullptr) return route->label;
    // Only a tile path gets here, so there is a dot to find. It is kept this time, as the table's
    // extensions are compared with it.
    const std::string extension = path.substr(path.rfind('.'));
    for (const GTileKind& kind : tileKindTable) {
        if (extension == kind.extension) return kind.name;
    }
    return "other";
}

const std::vector<std::string>& routeLabels() {
    static const std::vector<std::string> labels = [] {
        std::vector<std::string> found;
        // Keeps the first of equal labels, so that each is listed once.
        const auto add = [&](const std::string& label) {
            for (const std::string& known : found) {
                if (known == label) return;
            }
            found.push_back(label);
        };
        for (const GRoute& route : routes()) {
            if (route.label != nullptr) {
                add(route.label);
            } else {
                for (const GTileKind& kind : tileKindTable) add(kind.name);
            }
        }
        add("other");
        return found;
    }();
    return labels;
}
