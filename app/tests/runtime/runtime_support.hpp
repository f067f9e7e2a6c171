#pragma once
// The pieces of the preparation tests: a data folder with whisper-cli and the recorder in place,
// a fake `ollama` program (Python) whose `serve` answers on the address it is given, a port
// held for that server, and a PATH that holds nothing but `which`.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/tests/download/test_support.hpp"
#include "app/tests/support/processes.hpp"
#include "app/tests/support/scoped_env.hpp"
#include "core/local_engine.hpp"
#include "platform/env.hpp"
#include "platform/http_client.hpp"
#include "platform/process.hpp"
#include "runtime/local_runtime.hpp"

namespace pallorin::testing {

inline constexpr const char* kPython = "/usr/bin/python3";
inline constexpr std::uint64_t kModelBytes = 1000001;  // just over the smallest model taken as present

// The shell of the real program, with the folder the running executable lies in.
class RuntimeShell : public RecordingShell {
public:
    explicit RuntimeShell(std::filesystem::path executable_dir) : executable_dir_(std::move(executable_dir)) {}
    std::expected<std::filesystem::path, std::string> executable_dir() const override { return executable_dir_; }

    // The `bootstrap` events as (phase, percent, detail).
    std::vector<std::tuple<std::string, int, std::string>> steps() const {
        std::vector<std::tuple<std::string, int, std::string>> out;
        for (const auto& event : named("bootstrap")) {
            out.emplace_back(event.payload["phase"].get<std::string>(), event.payload["percent"].get<int>(),
                             event.payload["detail"].get<std::string>());
        }
        return out;
    }

private:
    std::filesystem::path executable_dir_;
};

using Step = std::tuple<std::string, int, std::string>;

// The port of the program's own server: held so nobody else takes it, refused until a server
// that shares it (SO_REUSEPORT) listens there.
class HeldPort : public ClosedPort {
public:
    HeldPort() : ClosedPort(true) {}
    std::string url() const { return ClosedPort::url(""); }
    std::string host() const { return url().substr(std::string_view("http://").size()); }
};

inline void make_executable(const std::filesystem::path& path) {
    std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec);
}

// How the fake `ollama` behaves.
enum class FakeMode { Works, VersionFails, VersionHangs, DisablesItself, ServeExits, ServeSilent, ServeForks };

// The fake program. Every start appends one line to `journal`: "version", or "serve " and the
// JSON of OLLAMA_HOST, OLLAMA_MODELS and PATH as it saw them. A serving fake starts one worker
// child in its group and writes "<own pid> <worker pid>" to `pids`; one that forks serves from
// a child in its group and exits at once itself. Its /api/tags lists the
// names in `models` (a file, one name a line, read on every request) and every model pulled
// since; /api/pull streams three progress lines and "success".
inline std::string fake_ollama_script(FakeMode mode, const std::filesystem::path& journal,
                                      const std::filesystem::path& pids, const std::filesystem::path& models) {
    const char* name = "works";
    switch (mode) {
        case FakeMode::Works: name = "works"; break;
        case FakeMode::VersionFails: name = "version-fails"; break;
        case FakeMode::VersionHangs: name = "version-hangs"; break;
        case FakeMode::DisablesItself: name = "disables-itself"; break;
        case FakeMode::ServeExits: name = "serve-exits"; break;
        case FakeMode::ServeSilent: name = "serve-silent"; break;
        case FakeMode::ServeForks: name = "serve-forks"; break;
    }
    std::ostringstream script;
    script << "#!" << kPython << "\n"
           << "MODE = '" << name << "'\nJOURNAL = '" << journal.string() << "'\nPIDS = '" << pids.string()
           << "'\nMODELS = '" << models.string() << "'\n"
           << R"PY(import json, os, socket, subprocess, sys, time
from http.server import HTTPServer, BaseHTTPRequestHandler

def note(line):
    with open(JOURNAL, 'a') as f:
        f.write(line + '\n')

if sys.argv[1:] == ['--version']:
    note('version')
    if MODE == 'version-fails':
        sys.exit(1)
    if MODE == 'version-hangs':
        time.sleep(3600)
    if MODE == 'disables-itself':
        os.chmod(sys.argv[0], 0o644)
    print('ollama version is 0.0.0')
    sys.exit(0)
if sys.argv[1:] != ['serve']:
    sys.exit(2)
note('serve ' + json.dumps({k: os.environ.get(k) for k in ('OLLAMA_HOST', 'OLLAMA_MODELS', 'PATH')}))
if MODE == 'serve-exits':
    sys.exit(0)
if MODE == 'serve-forks' and os.fork() != 0:
    os._exit(0)
worker = subprocess.Popen([sys.executable, '-c', 'import time; time.sleep(3600)'])
with open(PIDS + '.tmp', 'w') as f:
    f.write('%d %d' % (os.getpid(), worker.pid))
os.rename(PIDS + '.tmp', PIDS)
if MODE == 'serve-silent':
    time.sleep(3600)

pulled = []

def listed():
    try:
        with open(MODELS) as f:
            names = [line.strip() for line in f if line.strip()]
    except OSError:
        names = []
    return names + pulled

class Handler(BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.0'
    def answer(self, body):
        data = body.encode()
        self.send_response(200)
        self.send_header('Content-Type', 'application/json')
        self.send_header('Content-Length', str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def do_GET(self):
        if self.path == '/api/tags':
            self.answer(json.dumps({'models': [{'name': n, 'size': 1} for n in listed()]}))
        elif self.path == '/api/version':
            self.answer(json.dumps({'version': '0.0.0'}))
        else:
            self.send_error(404)
    def do_POST(self):
        length = int(self.headers.get('Content-Length', '0'))
        body = json.loads(self.rfile.read(length) or b'{}')
        if self.path != '/api/pull':
            self.send_error(404)
            return
        lines = [{'status': 'pulling manifest'},
                 {'status': 'downloading', 'total': 200, 'completed': 100},
                 {'status': 'downloading', 'total': 200, 'completed': 200},
                 {'status': 'success'}]
        pulled.append(body.get('name', ''))
        self.answer(''.join(json.dumps(line) + '\n' for line in lines))
    def log_message(self, *args):
        pass

class Server(HTTPServer):
    def server_bind(self):
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        super().server_bind()

host, port = os.environ['OLLAMA_HOST'].rsplit(':', 1)
Server((host, int(port)), Handler).serve_forever()
)PY";
    return script.str();
}

// Whether a process has ended (gone, or a zombie nobody reaped yet).
inline bool process_ended(pid_t pid) { return !process_runs(pid); }

// A data folder with whisper-cli and the recorder in place, the program's environment limited
// to what each test gives it, and LOCAL_ENGINE emptied after every test.
class RuntimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        http_global_init();
        data_dir = home.path() / "data";
        exe_dir = home.path() / "exe";
        tools = home.path() / "tools";
        for (const auto& folder : {data_dir / "bin", exe_dir, tools}) std::filesystem::create_directories(folder);
        write_file(data_dir / "bin" / "whisper-cli", "#!/bin/sh\n");
        write_file(exe_dir / "pallorin-recorder", "#!/bin/sh\n");
        // `which` is the only program a test's PATH offers unless the test adds one.
        if (auto which = find_in_path("which")) std::filesystem::create_symlink(*which, tools / "which");

        for (const char* name : kTouchedVariables) env_.unset(name);
        env_.set("PATH", tools.string());
        env_.set("PALLORIN_OLLAMA_URL", own_port.url());
        probes.running_server = nobody_there.url("");
    }

    void TearDown() override {
        stop_local_engine();
    }

    // Writes the fake program at `path` (folders made) and answers its path.
    std::filesystem::path install_fake(const std::filesystem::path& path, FakeMode mode = FakeMode::Works) {
        std::filesystem::create_directories(path.parent_path());
        write_file(path, fake_ollama_script(mode, journal(), pids_file(), listed_models()));
        make_executable(path);
        return path;
    }

    void put_model_file(std::string_view name, std::uint64_t bytes) {
        std::filesystem::create_directories(data_dir / "models");
        write_file(data_dir / "models" / name, std::string(bytes, 'm'));
    }

    std::vector<std::string> journal_lines() const {
        std::vector<std::string> lines;
        std::ifstream in(journal());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    int serve_count() const {
        int count = 0;
        for (const auto& line : journal_lines()) count += line.starts_with("serve ") ? 1 : 0;
        return count;
    }
    // The last started server's environment as it saw it.
    nlohmann::json serve_environment() const {
        nlohmann::json last;
        for (const auto& line : journal_lines()) {
            if (line.starts_with("serve ")) last = nlohmann::json::parse(line.substr(6));
        }
        return last;
    }
    // The pids the last serving fake wrote: its own and its worker's.
    std::pair<pid_t, pid_t> served_pids() const {
        std::pair<pid_t, pid_t> pids{-1, -1};
        eventually([&] { return std::filesystem::exists(pids_file()); });
        std::ifstream in(pids_file());
        in >> pids.first >> pids.second;
        // A pid of -1 or 0 would make a kill reach far more than the fake.
        if (pids.first <= 0 || pids.second <= 0) throw std::runtime_error("the fake server wrote no pids");
        return pids;
    }
    std::optional<pid_t> engine_in_slot() {
        auto slot = LOCAL_ENGINE.lock_ignoring_broken();
        if (!*slot) return std::nullopt;
        return (*slot)->pid();
    }
    std::string log_text() const { return read_file(data_dir / "logs" / "pallorin.log"); }

    std::filesystem::path journal() const { return home.path() / "journal"; }
    std::filesystem::path pids_file() const { return home.path() / "pids"; }
    std::filesystem::path listed_models() const { return home.path() / "listed-models"; }

    static constexpr const char* kTouchedVariables[] = {
        "PATH", "PALLORIN_OLLAMA_URL", "PALLORIN_MODEL_HUB_URL", "PALLORIN_WHISPER_BIN", "LOCALAPPDATA",
        "APPDATA", "USERPROFILE"};

    TempDir home;
    std::filesystem::path data_dir;
    std::filesystem::path exe_dir;
    std::filesystem::path tools;
    HeldPort own_port;
    ClosedPort nobody_there;
    RuntimeShell shell{home.path() / "exe"};
    RuntimeProbes probes;

private:
    // The tests set these directly as well; each ends as it was before the test.
    ScopedEnv env_;
};

}  // namespace pallorin::testing
