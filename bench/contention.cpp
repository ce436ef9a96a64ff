// What limits many workers on one machine, measured apart from the program:
//
//   cairo  N workers each drawing the same 40,000 short round-capped strokes on a surface
//          of its own, as threads of one process and as processes; each figure is the
//          mean time of one drawing against one worker's drawing alone.
//   files  N threads writing small files the way new tiles are written (an unnamed file
//          linked in place), all into one directory and spread over N directories; the
//          figure is files per second.
//
//     jamtiles_contention [WORKERS] [DIRECTORY]
//
// WORKERS defaults to the hardware threads; DIRECTORY (default /tmp) must be on the file
// system to measure: the files go into a new directory inside it, removed afterwards.
#include <cairo.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// One worker's drawing: strokes 0.7 px long over 130 x 130 px, as on a low level's tile.
double drawStrokes() {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 256, 256);
    cairo_t* context = cairo_create(surface);
    cairo_set_line_cap(context, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_width(context, 3);
    unsigned seed = 1;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 40000; ++i) {
        seed = seed * 1103515245 + 12345;
        const double x = 60 + (seed >> 8) % 130 + 0.37, y = 40 + (seed >> 16) % 130 + 0.11;
        if (i % 4 == 0) cairo_set_source_rgb(context, 1, 0.5, 0);
        cairo_move_to(context, x, y);
        cairo_line_to(context, x + 0.6, y + 0.3);
        cairo_stroke(context);
    }
    const double taken = seconds(start);
    cairo_destroy(context);
    cairo_surface_destroy(surface);
    return taken;
}

double drawingsAsThreads(int workers) {
    std::vector<double> times(static_cast<std::size_t>(workers));
    std::vector<std::thread> threads;
    for (int k = 0; k < workers; ++k) threads.emplace_back([&, k] { times[k] = drawStrokes(); });
    for (auto& thread : threads) thread.join();
    double sum = 0;
    for (double t : times) sum += t;
    return sum / workers;
}

double drawingsAsProcesses(int workers) {
    void* shared = ::mmap(nullptr, sizeof(double) * workers, PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return 0;
    double* times = static_cast<double*>(shared);
    std::vector<pid_t> children;
    for (int k = 0; k < workers; ++k) {
        const pid_t child = ::fork();
        if (child == 0) {
            times[k] = drawStrokes();
            ::_exit(0);
        }
        if (child > 0) children.push_back(child);
    }
    for (pid_t child : children) ::waitpid(child, nullptr, 0);
    double sum = 0;
    for (std::size_t k = 0; k < children.size(); ++k) sum += times[k];
    const double mean = children.empty() ? 0 : sum / static_cast<double>(children.size());
    ::munmap(shared, sizeof(double) * workers);
    return mean;
}

// Files per second: workers threads writing files of 3,800 bytes into one directory or
// into one each, each an unnamed file linked under its name.
double filesPerSecond(const std::string& root, int workers, int files, bool spread) {
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    for (int k = 0; spread && k < workers; ++k) ::mkdir((root + "/" + std::to_string(k)).c_str(), 0755);
    const std::vector<char> bytes(3800, 'x');
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < workers; ++t) {
        threads.emplace_back([&] {
            for (int i = next++; i < files && !failed; i = next++) {
                const std::string directory = spread ? root + "/" + std::to_string(i % workers) : root;
                const std::string name = directory + "/" + std::to_string(i) + "_" + std::to_string(i * 7) + ".png";
                const int fd = ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
                const std::string link = "/proc/self/fd/" + std::to_string(fd);
                if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
                    ::linkat(AT_FDCWD, link.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
                    failed = true;
                }
                if (fd >= 0) ::close(fd);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    const double rate = files / seconds(start);
    std::filesystem::remove_all(root);
    return failed ? 0 : rate;
}

}  // namespace

int main(int argc, char** argv) {
    const int workers = argc > 1 ? std::atoi(argv[1])
                                 : static_cast<int>(std::thread::hardware_concurrency());
    // A directory of its own inside the one given: only that is emptied and removed.
    const std::string root = std::string(argc > 2 ? argv[2] : "/tmp") + "/jamtiles-contention-" +
                             std::to_string(::getpid());
    if (workers < 1) {
        std::fprintf(stderr, "usage: jamtiles_contention [WORKERS] [DIRECTORY]\n");
        return 2;
    }
    drawStrokes();  // cairo's caches set up
    const double alone = drawStrokes();
    std::printf("cairo, one drawing alone: %.1f ms\n", alone * 1000);
    std::printf("cairo, %d at once as threads: %.2fx as long each; as processes: %.2fx\n",
                workers, drawingsAsThreads(workers) / alone, drawingsAsProcesses(workers) / alone);
    const int files = 57000;  // as many as country.xml's zoom 17
    const double one = filesPerSecond(root, 1, files, false);
    const double together = filesPerSecond(root, workers, files, false);
    const double spread = filesPerSecond(root, workers, files, true);
    if (one == 0 || together == 0 || spread == 0) {
        std::fprintf(stderr, "could not write the files under %s\n", root.c_str());
        return 1;
    }
    std::printf("files, %d into one directory: one thread %.0f/s, %d threads %.0f/s (%.2fx); "
                "%d threads into %d directories %.0f/s (%.2fx)\n",
                files, one, workers, together, together / one, workers, workers, spread,
                spread / one);
    return 0;
}
