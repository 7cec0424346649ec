// Against an independent implementation: Python's websockets package (Debian
// python3-websockets), as client of our server side and as server for our Dial, with its
// permessage-deflate on, so that our compression is checked by someone else's zlib framing.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "platform/websocket/websocket.h"

namespace quelt::websocket {
namespace {

constexpr const char* kPython = "/usr/bin/python3";

// Prints the negotiated extensions, then one line per size. 511 and 512 lie on either side of
// kCompressThreshold, so our side echoes with and without deflate. Replies are gathered until the
// size is reached, because one message may come back as several.
constexpr const char* kClientScript = R"(
import asyncio, sys, websockets
async def main(uri):
    async with websockets.connect(uri, max_size=None) as ws:
        print("ext", ws.response_headers.get("Sec-WebSocket-Extensions"), flush=True)
        for size in (10, 511, 512, 100000):
            data = bytes((i * 7) % 251 for i in range(size))
            await ws.send(data)
            got = b""
            while len(got) < size:
                m = await ws.recv()
                assert isinstance(m, bytes)
                got += m
            print(size, got == data, flush=True)
asyncio.run(main(sys.argv[1]))
)";

// Listens on a port chosen by the system and prints it first, then the client's offer, then the
// close code. The tests read the lines in that order. It serves one connection and exits when that
// one ends.
constexpr const char* kServerScript = R"(
import asyncio, sys, websockets
from websockets.extensions.permessage_deflate import ServerPerMessageDeflateFactory
async def main():
    # "plain": deflate without window-size parameters; "default": the library's own settings,
    # which answer with server_max_window_bits=12.
    kw = {}
    if sys.argv[1] == "plain":
        kw = dict(compression=None, extensions=[ServerPerMessageDeflateFactory()])
    done = asyncio.get_running_loop().create_future()
    async def echo(ws):
        print("offer", ws.request_headers.get("Sec-WebSocket-Extensions"), flush=True)
        try:
            async for m in ws:
                await ws.send(m)
        finally:
            print("close", ws.close_code, flush=True)
            done.set_result(None)
    async with websockets.serve(echo, "127.0.0.1", 0, max_size=None, **kw) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await done
asyncio.run(main())
)";

// Runs a script as a child process and reads its output line by line. Reads block until the script
// prints or exits, which is why the scripts flush every line.
class Python {
 public:
  Python(const char* script, const std::string& arg) {
    char path[] = "/tmp/ws_interop_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    close(fd);
    path_ = path;
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before popen starts Python.
    std::ofstream(path_) << script;
    // Error output is merged in, so a Python traceback shows up in the failed comparison.
    pipe_ = popen((std::string(kPython) + " " + path_ + " " + arg + " 2>&1").c_str(), "r");
  }
  ~Python() {
    // Waits for the process to exit, so the script file is removed only after its use.
    if (pipe_) pclose(pipe_);
    unlink(path_.c_str());
  }
  std::string line() {
    char buf[4096];
    // An empty result stands for the end of output and for a blank line alike. Since rest() stops
    // at the first one, the scripts print no blank lines.
    if (!fgets(buf, sizeof buf, pipe_)) return "";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // The rest of the output, once the process has ended.
  std::string rest() {
    std::string out, l;
    while (!(l = line()).empty()) out += l + "\n";
    return out;
  }

 private:
  std::string path_;
  FILE* pipe_ = nullptr;
};

bool havePython() {
  // A missing interpreter and a missing package both give a nonzero status, and the tests are
  // skipped.
  return system((std::string(kPython) + " -c 'import websockets' 2>/dev/null").c_str()) == 0;
}

TEST(Interop, PythonClientAgainstOurServer) {
  if (!havePython()) GTEST_SKIP() << "python3-websockets is not installed";
  auto [l, lerr] = net::ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(lerr);
  // A failed ASSERT in here leaves only the lambda, so the thread still ends and can be joined.
  std::thread server([l = l] {
    auto [raw, err] = l->Accept();
    ASSERT_FALSE(err);
    std::string in;
    while (in.find("\r\n\r\n") == std::string::npos) {
      char buf[1024];
      auto [n, rerr] = raw->Read(buf);
      ASSERT_FALSE(rerr);
      in.append(buf, n);
    }
    size_t end = in.find("\r\n\r\n") + 4;
    UpgradeRequest req{"GET", "", {}};
    size_t pos = in.find("\r\n") + 2;
    // The last header line ends at end - 2, where the blank line begins. For "GET / HTTP/1.1\r\nA:
    // b\r\n\r\n" pos starts at 16, end is 24, and after one header pos is 22, which stops the
    // loop.
    while (pos < end - 2) {
      size_t eol = in.find("\r\n", pos);
      std::string f = in.substr(pos, eol - pos);
      // Skips the colon and the single space that the client puts after it.
      std::string name = f.substr(0, f.find(':')), value = f.substr(f.find(':') + 2);
      // Host has a field of its own, which CheckUpgrade compares with the Origin.
      if (name == "Host") {
        req.host = value;
      } else {
        req.header.emplace_back(name, value);
      }
      pos = eol + 2;
    }
    UpgradeResponse res = CheckUpgrade(req);
    ASSERT_EQ(res.status, 101) << res.body;
    std::string head = "HTTP/1.1 101 Switching Protocols\r\n";
    for (const auto& [k, v] : res.header) head += k + ": " + v + "\r\n";
    head += "\r\n";
    ASSERT_FALSE(raw->Write(std::span(head.data(), head.size())).err);
    auto ws = NewServerConn(raw, in.substr(end), res.compress);
    // Echo every read as one message until the client's normal closure.
    for (;;) {
      // Smaller than the largest message, so the 100000 bytes take at least two reads and go back
      // as at least two messages.
      char buf[70000];
      auto [n, rerr] = ws->Read(buf);
      if (n > 0) {
        ASSERT_FALSE(ws->Write(std::span<const char>(buf, n)).err);
      }
      if (rerr) {
        // The client leaves its block with close code 1000, which Read reports as ErrEOF.
        EXPECT_TRUE(errors::Is(rerr, ErrEOF())) << rerr.Message();
        break;
      }
    }
    (void)ws->Close();
  });
  // The listener is already open, so the client can connect even before the thread reaches Accept.
  Python py(kClientScript, "ws://" + l->Addr()->String() + "/ws");
  EXPECT_EQ(py.line(),
            "ext permessage-deflate; client_no_context_takeover; server_no_context_takeover");
  EXPECT_EQ(py.rest(), "10 True\n511 True\n512 True\n100000 True\n");
  server.join();
  (void)l->Close();
}

TEST(Interop, OurDialAgainstPythonServer) {
  if (!havePython()) GTEST_SKIP() << "python3-websockets is not installed";
  Python py(kServerScript, "plain");
  std::string port = py.line();
  ASSERT_FALSE(port.empty());
  auto [ws, err] = Dial(Background(), "ws://127.0.0.1:" + port + "/tunnel");
  ASSERT_FALSE(err) << err.Message() << "\n" << py.rest();
  EXPECT_EQ(py.line(),
            "offer permessage-deflate; client_no_context_takeover; server_no_context_takeover");
  // 10 bytes go out uncompressed; 600 and 100000 are over the threshold and are deflated.
  for (size_t size : {size_t{10}, size_t{600}, size_t{100000}}) {
    std::string msg(size, '\0');
    for (size_t i = 0; i < size; i++) msg[i] = static_cast<char>((i * 13) % 251);
    ASSERT_FALSE(ws->Write(std::span(msg.data(), msg.size())).err);
    std::string got;
    while (got.size() < size) {
      char buf[8192];
      auto [n, rerr] = ws->Read(buf);
      ASSERT_FALSE(rerr) << rerr.Message();
      got.append(buf, n);
    }
    EXPECT_TRUE(got == msg) << size;
  }
  // Close sends code 1000 and waits briefly for the peer's close frame, so the script sees an
  // orderly end.
  EXPECT_FALSE(ws->Close());
  EXPECT_EQ(py.rest(), "close 1000\n");
}

TEST(Interop, OurDialRefusesWindowBitsFromPythonServer) {
  if (!havePython()) GTEST_SKIP() << "python3-websockets is not installed";
  // In this mode the server answers with a window size that was not in our offer, and
  // allowedDeflateParam turns it down.
  Python py(kServerScript, "default");
  std::string port = py.line();
  ASSERT_FALSE(port.empty());
  auto [ws, err] = Dial(Background(), "ws://127.0.0.1:" + port + "/tunnel");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "failed to WebSocket dial: unsupported permessage-deflate parameter: "
            "\"server_max_window_bits=12\"");
  // Handshake closes the TCP connection without a close frame, which Python reports as 1006. The
  // offer line comes first in the output, hence a search and not an exact match.
  EXPECT_NE(py.rest().find("close 1006"), std::string::npos);
}

}  // namespace
}  // namespace quelt::websocket
