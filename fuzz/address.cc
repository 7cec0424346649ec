// Addresses and the URIs under them: any text parses or is refused without harm, and an address
// that parses reads back as the same address from its own text (String and URI), as New and as
// NewHTTP (the same address where New takes it).
//
// The whole input is the text: of an address, of a request URI and of a query.

#include "address/address.h"

#include <string>

#include "fuzz/support/support.h"
#include "platform/url/url.h"

namespace quelt::address {
namespace {

void readsBack(const Address& a, const std::string& text, const std::string& from,
               Result<Address> (*parser)(std::string_view) = New) {
  auto [b, err] = parser(text);
  fuzz::Check(!err, "the address " + from + " gives " + text +
                        ", which is refused: " + (err ? err.Message() : ""));
  // The same address: its parts as they are written out (the raw text may differ: "h" and
  // "tcp://h/" are one address).
  fuzz::Check(b.URI() == a.URI() && b.String() == a.String() && b.HasPort() == a.HasPort() &&
                  b.Hostname() == a.Hostname(),
              "the address " + from + " gives " + text + ", which reads as " + b.URI());
}

void parse(std::string_view text) {
  if (auto [u, err] = url::ParseRequestURI(text); !err) {
    (void)u.EscapedPath();
    (void)u.Hostname();
    (void)u.Port();
  }
  (void)url::ParseQuery(text);
  (void)url::QueryUnescape(text);

  // A web server's address: New's, and http or https besides, which read back the same way.
  auto [web, werr] = NewHTTP(text);
  if (!werr) {
    fuzz::Check(web.Scheme() == "tcp" || web.Scheme() == "ws" || web.Scheme() == "http" ||
                    web.Scheme() == "https",
                "scheme " + web.Scheme());
    readsBack(web, web.URI(), std::string(text), NewHTTP);
    readsBack(web, web.String(), std::string(text), NewHTTP);
  }

  auto [a, err] = New(text);
  if (err) {
    fuzz::Check(!a, "an address with an error");
    fuzz::Check(!web || web.Scheme() == "http" || web.Scheme() == "https",
                "NewHTTP takes what New refuses");
    return;
  }
  fuzz::Check(web == a, "NewHTTP reads another address than New");
  fuzz::Check(static_cast<bool>(a), "no address and no error");
  fuzz::Check(a.Port() >= 0 && a.Port() <= 65535, "port out of range");
  fuzz::Check(a.HasPort() == (a.Port() != 0), "a port without HasPort");
  fuzz::Check(a.Scheme() == "tcp" || a.Scheme() == "ws", "scheme " + a.Scheme());
  const std::string from(text);
  readsBack(a, a.URI(), from);
  readsBack(a, a.String(), from);
  // With the default port written out, the same address but for HasPort.
  const std::string withPort = a.URIWithPort(12355);
  auto [c, cerr] = New(withPort);
  fuzz::Check(!cerr && c.URIWithPort(12355) == withPort,
              "the address " + from + " gives " + withPort + ", which does not read back");
}

}  // namespace
}  // namespace quelt::address

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  quelt::fuzz::Setup(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quelt::fuzz::Guarded([&] { quelt::address::parse(quelt::fuzz::Bytes(data, size)); });
  return 0;
}
