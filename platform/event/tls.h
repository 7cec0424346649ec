#pragma once

// TLS as a layer of a connection on a loop: a Layer to the stream below (ciphertext in and out)
// and a Stream to the layer above (plaintext), over a net::TLSEngine (memory BIOs). Everything
// runs on the connection's loop thread, as every layer does.
//
// The layer above is started at once, before the handshake: what it writes before the handshake
// is done waits in the layer (counted by Buffered) and goes out after it. Bytes are decrypted
// only while the layer above reads; when it stops, the layer stops the stream below too, so the
// engine never holds more than one read of ciphertext.

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/event/event.h"
#include "platform/net/tls.h"

namespace quelt::event {

struct TLSOptions {
  // The handshake not done this long after the start ends the connection ("tls: handshake not
  // complete within <d>"). 0: no bound here (the layer above bounds it).
  Duration handshakeTimeout{0};
  // Shown the ciphertext as it arrives, before the engine: how many leading bytes it took for
  // itself (a PROXY header), or an error that ends the connection. Null: none.
  std::function<Result<size_t>(std::span<const char>)> received;
};

// Created, used and destroyed on the loop thread. The owner keeps it alive until OnClosed has
// returned (it is shared so that work it posts for itself can tell it is gone).
class TLSLayer final : public Layer, public Stream, public std::enable_shared_from_this<TLSLayer> {
 public:
  TLSLayer(Loop& loop, std::unique_ptr<net::TLSEngine> engine, Layer* upper, TLSOptions opts);
  ~TLSLayer() override;

  // The engine, for a connection that goes on without the loop (a hijack): its state is the
  // connection's. Null once taken. Call after OnClosed.
  std::unique_ptr<net::TLSEngine> TakeEngine() { return std::move(engine_); }

  // Layer (the stream below)
  void OnStart(Stream& below) override;
  void OnData(std::span<const char> bytes) override;
  void OnWritable() override;
  void OnClosed(const Error& cause) override;

  // Stream (the layer above)
  void Write(std::string_view bytes) override;
  size_t Buffered() const override;
  void SetReading(bool on) override;
  // With flush, a close_notify goes first (after the handshake); without, the connection ends
  // as it stands (the engine's state stays usable for TakeEngine).
  void Close(const Error& cause, bool flush) override;

 private:
  void onData(std::span<const char> bytes);
  // Ends the connection for the exception being handled.
  void broke();
  // Hands up what the engine can decrypt while the layer above reads.
  void drain();
  // Writes what the engine queued to the stream below.
  void flushOutput();
  void fail(const Error& err);
  void owedWritable();

  Loop& loop_;
  std::unique_ptr<net::TLSEngine> engine_;
  Layer* const upper_;
  const TLSOptions opts_;
  Stream* below_ = nullptr;
  std::string early_;  // written by the layer above before the handshake was done
  bool done_ = false;  // the handshake
  bool ended_ = false;
  bool reading_ = true;
  bool drainPosted_ = false;
  bool owed_ = false;  // a write of the layer above had to wait: OnWritable is owed
  Loop::TimerID timer_ = 0;
};

}  // namespace quelt::event
