#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QObject>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

class QTcpSocket;

namespace tevra::app {

// What one client may ask of the metrics endpoint. A request that goes past
// a size bound gets its status (414, 431, 413) and its connection is closed;
// a connection past a time bound is closed without an answer. The defaults
// are the agent's; tests shorten them.
struct TEndpointLimits {
  int requestLineBytes = 8192;  // the request line with its line end (414)
  int headerBytes = 32768;      // the header lines after it, line ends included (431)
  qint64 bodyBytes = 65536;     // a declared Content-Length above this (413)
  int connections = 64;         // open at once; one more is answered 503 and closed
  int idleMs = 30000;           // waiting for a request to begin (keep-alive included)
  int requestMs = 10000;        // from a request's first byte until its answer is written
};

// How loaded the endpoint is, for monitoring it and for tests. Buffered bytes
// are what the endpoint itself holds for its connections: request bytes read
// but not yet parsed, and answer bytes handed to the socket but not yet to the
// operating system. Snapshots of the answers are shared, not counted.
struct TEndpointLoad {
  int connections = 0;
  int mostConnections = 0;  // since the endpoint started
  qint64 bufferedBytes = 0;
  qint64 mostBufferedBytes = 0;
  std::uint64_t refused = 0;  // connections closed at once because of the cap
};

// The figures of TEndpointLoad, kept by the endpoint's thread.
//
// Thread-safety: any thread; the figures are atomics, each read on its own.
class TLoadCounters {
 public:
  void Opened();
  void Closed();
  void Refused() { refused_.fetch_add(1); }
  void Buffered(qint64 delta);
  int connections() const { return connections_.load(); }
  TEndpointLoad Read() const;

 private:
  std::atomic<int> connections_{0};
  std::atomic<int> mostConnections_{0};
  std::atomic<qint64> buffered_{0};
  std::atomic<qint64> mostBuffered_{0};
  std::atomic<std::uint64_t> refused_{0};
};

// An answer: status, content type and body (a shared copy of a snapshot).
struct THttpAnswer {
  int status = 200;
  QByteArray contentType;
  QByteArray body;
  bool allowGet = false;  // 405: says "Allow: GET"
};

// One client connection of the metrics endpoint, speaking just enough
// HTTP/1.1 for a scraper: requests with a request line and header lines, a
// body only as Content-Length (read and dropped), keep-alive and pipelining.
//
// Hand-written because Qt's HTTP server (6.4) bounds nothing: not the request
// line, the headers, the body, the time a request may take, nor the answers
// queued for a client that does not read them. Here every one is bounded:
// - input is read only while a request is being read, at most one header line
//   at a time, so unread requests stay in the operating system's buffers and
//   TCP holds the client back;
// - an answer's body is handed to the socket in small pieces as the client
//   takes them, and the next pipelined request is read only once the answer
//   has gone out, so a client that does not read makes it hold two pieces
//   and a head at the most;
// - the idle time covers the wait for a request to begin, the request time
//   the rest of it (reading it and writing its answer), whatever trickles in.
// A request that cannot be parsed gets 400. After an answer that ends the
// connection (an error, HTTP/1.0, "Connection: close") it stops sending and
// drops what still arrives for a moment, so that the client can read the
// answer, then closes.
//
// Thread-safety: lives on the endpoint's thread and is used only there. It
// deletes itself when the connection ends.
class THttpConnection : public QObject {
 public:
  // Answers a request: method and request target as sent.
  using Router = std::function<THttpAnswer(QByteArrayView method, QByteArrayView target)>;

  // Takes over an accepted socket. limits, router and load outlive it (they
  // belong to the server, its parent). started() tells whether the socket
  // could be taken over; if not, the caller deletes the connection.
  THttpConnection(qintptr descriptor, const TEndpointLimits& limits, const Router& router,
                  TLoadCounters& load, QObject* parent);
  ~THttpConnection() override;
  THttpConnection(const THttpConnection&) = delete;
  THttpConnection& operator=(const THttpConnection&) = delete;

  bool started() const { return started_; }

  // How long a connection may take to drop what the client still sends after
  // an error answer, before it is closed.
  static constexpr int kLingerMs = 2000;
  // The piece of an answer's body handed to the socket at once.
  static constexpr qint64 kWriteChunkBytes = 16384;

 private:
  enum class State { Waiting, Head, Body, Answering, Lingering, Ended };

  // Reads and answers as far as the bytes that have arrived allow.
  void Serve();
  // Takes one line, or what has arrived of it, from the socket into line_
  // and acts on a whole one; false when it must wait for more bytes or the
  // request has failed.
  bool TakeLine();
  void RequestLine(QByteArrayView line);
  void HeaderLine(QByteArrayView line);
  void HeadEnded();
  void Answer(const THttpAnswer& answer);
  // An error answer; the connection closes once it is written.
  void Fail(int status, const char* why);
  // Hands the socket more of the body while it holds less than a piece.
  void WriteMore();
  // The whole answer went to the system: close, or wait for the next request.
  void AnswerWritten();
  void Linger();
  // Closes at once and deletes the connection from the event loop.
  void End();
  // Tells the counters how many bytes this connection holds now.
  void Account();

  QTcpSocket* socket_;
  QTimer deadline_;
  const TEndpointLimits& limits_;
  const Router& router_;
  TLoadCounters& load_;
  bool started_ = false;
  bool counted_ = false;  // among load_'s open connections
  State state_ = State::Waiting;

  QByteArray line_;  // the line being read; bounded by the line limits
  qint64 requestLineRead_ = 0;  // bytes of the request line (and blank lines before it)
  qint64 headerRead_ = 0;       // bytes of header lines
  bool requestLineDone_ = false;
  QByteArray method_;
  QByteArray target_;
  bool closeAfter_ = false;  // the client asked for it, HTTP/1.0, or an error answer
  bool chunked_ = false;     // a Transfer-Encoding: the body is not read
  std::optional<qint64> contentLength_;
  qint64 bodyLeft_ = 0;

  QByteArray body_;        // the answer's body being written
  qint64 bodyOffset_ = 0;  // how much of it went to the socket
  qint64 accounted_ = 0;   // the bytes last reported to load_
};

}  // namespace tevra::app
