// Removal of the temporary files that interrupted runs left in a zoom directory or beside
// an archive. Used by the renderer before it writes a level and by the archive writers.
#pragma once

#include <ctime>
#include <string>

// Whether name has the pattern of a tile writer's temporary file,
// ".COLUMN_ROW[@2x].png|js.PID.N.tmp" (".Y[@2x]..." in a web grid's column directory, also
// ".Y.mvt.PID.N.tmp" of a vector tile);
// gives its writer's process id.
bool isTemporaryTileName(const std::string& name, long& writer);

// Removes, in directory, every temporary tile file whose writer is no longer writing it:
// nobody holds the lock every writer keeps on its temporary file (storing/output_file.h),
// and the file is older than runStart. The process id in the name is not looked at: ids
// repeat across PID namespaces and machines that share a volume. Nothing else is touched;
// failures are ignored (the next run tries again). Returns how many files were removed.
int removeLeftovers(const std::string& directory, const timespec& runStart);

// The same for the temporary files of one file written whole, ".NAME.PID.N.tmp" beside
// path (an archive): only that name's, nothing else in its directory.
int removeLeftoversOf(const std::string& path, const timespec& runStart);
