#include "HttpConnection.h"

#include <QDateTime>
#include <QLocale>
#include <QTcpSocket>

#ifdef Q_OS_WIN
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include <algorithm>

namespace tevra::app {

namespace {

// The buffer Qt fills from the socket ahead of the parser. It bounds what a
// client that sends faster than it is answered can make the endpoint hold.
constexpr qint64 kReadBufferBytes = 16384;

// A token character of HTTP (method and header names).
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(QByteArrayView text) {
  return !text.isEmpty() && std::all_of(text.begin(), text.end(), IsTokenChar);
}

// The request target: visible characters only.
bool IsTarget(QByteArrayView text) {
  return !text.isEmpty() && std::all_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) > 0x20 && c != 0x7f;
  });
}

bool IsDigits(QByteArrayView text) {
  return !text.isEmpty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

QByteArrayView Trimmed(QByteArrayView text) {
  while (!text.isEmpty() && (text.front() == ' ' || text.front() == '\t')) text = text.sliced(1);
  while (!text.isEmpty() && (text.back() == ' ' || text.back() == '\t')) text.chop(1);
  return text;
}

// Whether a comma-separated list of tokens (a Connection header) holds token.
bool HasToken(QByteArrayView list, QByteArrayView token) {
  qsizetype from = 0;
  while (from <= list.size()) {
    qsizetype comma = list.indexOf(',', from);
    if (comma < 0) comma = list.size();
    if (Trimmed(list.sliced(from, comma - from)).compare(token, Qt::CaseInsensitive) == 0)
      return true;
    from = comma + 1;
  }
  return false;
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    default: return "Error";
  }
}

QByteArray HttpDate() {
  return QLocale::c()
      .toString(QDateTime::currentDateTimeUtc(), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"))
      .toLatin1();
}

}  // namespace

void TLoadCounters::Opened() {
  const int now = connections_.fetch_add(1) + 1;
  int most = mostConnections_.load();
  while (now > most && !mostConnections_.compare_exchange_weak(most, now)) {
  }
}

void TLoadCounters::Closed() { connections_.fetch_sub(1); }

void TLoadCounters::Buffered(qint64 delta) {
  const qint64 now = buffered_.fetch_add(delta) + delta;
  qint64 most = mostBuffered_.load();
  while (now > most && !mostBuffered_.compare_exchange_weak(most, now)) {
  }
}

TEndpointLoad TLoadCounters::Read() const {
  return {connections_.load(), mostConnections_.load(), buffered_.load(), mostBuffered_.load(),
          refused_.load()};
}

THttpConnection::THttpConnection(qintptr descriptor, const TEndpointLimits& limits,
                                 const Router& router, TLoadCounters& load, QObject* parent)
    : QObject(parent), socket_(new QTcpSocket(this)), limits_(limits), router_(router),
      load_(load) {
  if (!socket_->setSocketDescriptor(descriptor)) return;
  started_ = true;
  counted_ = true;
  load_.Opened();
  socket_->setReadBufferSize(kReadBufferBytes);

  deadline_.setSingleShot(true);
  connect(&deadline_, &QTimer::timeout, this, [this] {
    End();
    Account();
  });
  connect(socket_, &QIODevice::readyRead, this, [this] {
    Serve();
    Account();
  });
  connect(socket_, &QIODevice::bytesWritten, this, [this] {
    if (state_ == State::Answering) {
      WriteMore();
      if (bodyOffset_ == body_.size() && socket_->bytesToWrite() == 0) AnswerWritten();
    }
    Account();
  });
  connect(socket_, &QAbstractSocket::disconnected, this, [this] {
    End();
    Account();
  });
  connect(socket_, &QAbstractSocket::errorOccurred, this, [this] {
    End();
    Account();
  });
  deadline_.start(limits_.idleMs);
}

THttpConnection::~THttpConnection() {
  load_.Buffered(-accounted_);
  if (counted_) load_.Closed();
}

void THttpConnection::Serve() {
  while (state_ == State::Waiting || state_ == State::Head) {
    if (!TakeLine()) return;
  }
  if (state_ == State::Body) {
    const qint64 skipped = socket_->skip(std::min(bodyLeft_, socket_->bytesAvailable()));
    if (skipped > 0) bodyLeft_ -= skipped;
    if (bodyLeft_ == 0) Answer(router_(method_, target_));
    return;
  }
  if (state_ == State::Lingering) {
    while (socket_->bytesAvailable() > 0 && socket_->skip(socket_->bytesAvailable()) > 0) {
    }
  }
}

bool THttpConnection::TakeLine() {
  const qint64 available = socket_->bytesAvailable();
  if (available == 0) return false;
  if (state_ == State::Waiting) {
    state_ = State::Head;
    deadline_.start(limits_.requestMs);
  }
  // What the line may still grow by, and one byte more to see it overflow.
  qint64& read = requestLineDone_ ? headerRead_ : requestLineRead_;
  const qint64 room = (requestLineDone_ ? limits_.headerBytes : limits_.requestLineBytes) - read;
  const QByteArray peeked = socket_->peek(std::min(available, std::max<qint64>(room, 0) + 1));
  const qsizetype newline = peeked.indexOf('\n');
  const qint64 take = newline >= 0 ? newline + 1 : peeked.size();
  if (take > room) {
    line_.clear();
    if (requestLineDone_)
      Fail(431, "The header lines are longer than the endpoint accepts.");
    else
      Fail(414, "The request line is longer than the endpoint accepts.");
    return false;
  }
  line_ += socket_->read(take);
  read += take;
  if (newline < 0) return true;

  QByteArrayView line(line_);
  line.chop(1);
  if (line.endsWith('\r')) line.chop(1);
  if (!requestLineDone_) {
    // Blank lines before a request are allowed (they count towards its bound).
    if (!line.isEmpty()) RequestLine(line);
  } else if (line.isEmpty()) {
    HeadEnded();
  } else {
    HeaderLine(line);
  }
  line_.clear();
  return true;
}

void THttpConnection::RequestLine(QByteArrayView line) {
  // method SP request-target SP HTTP-version, single spaces.
  const qsizetype first = line.indexOf(' ');
  const qsizetype second = first < 0 ? -1 : line.indexOf(' ', first + 1);
  if (second < 0 || line.indexOf(' ', second + 1) >= 0) {
    Fail(400, "The request line is not \"METHOD TARGET HTTP/1.1\".");
    return;
  }
  const QByteArrayView method = line.first(first);
  const QByteArrayView target = line.sliced(first + 1, second - first - 1);
  const QByteArrayView version = line.sliced(second + 1);
  if (!IsToken(method) || !IsTarget(target)) {
    Fail(400, "The request line is not \"METHOD TARGET HTTP/1.1\".");
    return;
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    Fail(400, "Only HTTP/1.1 and HTTP/1.0 are spoken here.");
    return;
  }
  method_ = method.toByteArray();
  target_ = target.toByteArray();
  // Keep-alive is HTTP/1.1's; an HTTP/1.0 client gets one answer.
  closeAfter_ = version == "HTTP/1.0";
  requestLineDone_ = true;
}

void THttpConnection::HeaderLine(QByteArrayView line) {
  const qsizetype colon = line.indexOf(':');
  // No blank before the colon, and no folded continuation line.
  if (colon <= 0 || !IsToken(line.first(colon))) {
    Fail(400, "A header line is not \"Name: value\".");
    return;
  }
  const QByteArrayView name = line.first(colon);
  const QByteArrayView value = Trimmed(line.sliced(colon + 1));
  if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
    if (!IsDigits(value)) {
      Fail(400, "Content-Length is not a number.");
      return;
    }
    // More digits than any bound allows is too large whatever it says.
    const qint64 length = value.size() > 18 ? limits_.bodyBytes + 1 : value.toLongLong();
    if (contentLength_ && *contentLength_ != length) {
      Fail(400, "Two different Content-Length headers.");
      return;
    }
    contentLength_ = length;
  } else if (name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0) {
    // A body framed otherwise than by its length is not read here: the
    // request is answered and the connection closed.
    chunked_ = true;
  } else if (name.compare("Connection", Qt::CaseInsensitive) == 0) {
    if (HasToken(value, "close")) closeAfter_ = true;
  }
}

void THttpConnection::HeadEnded() {
  if (chunked_) {
    closeAfter_ = true;
    bodyLeft_ = 0;
  } else if (contentLength_ && *contentLength_ > limits_.bodyBytes) {
    Fail(413, "The request body is larger than the endpoint accepts.");
    return;
  } else {
    bodyLeft_ = contentLength_.value_or(0);
  }
  state_ = State::Body;
}

void THttpConnection::Answer(const THttpAnswer& answer) {
  state_ = State::Answering;
  QByteArray head = "HTTP/1.1 " + QByteArray::number(answer.status) + ' ' + Reason(answer.status) +
                    "\r\nContent-Type: " + answer.contentType +
                    "\r\nContent-Length: " + QByteArray::number(answer.body.size()) +
                    "\r\nDate: " + HttpDate() + "\r\n";
  if (answer.allowGet) head += "Allow: GET\r\n";
  if (closeAfter_) head += "Connection: close\r\n";
  head += "\r\n";
  socket_->write(head);
  body_ = answer.body;
  bodyOffset_ = 0;
  WriteMore();
}

void THttpConnection::Fail(int status, const char* why) {
  closeAfter_ = true;
  Answer({status, QByteArrayLiteral("text/plain; charset=utf-8"), QByteArray(why) + '\n', false});
}

void THttpConnection::WriteMore() {
  while (bodyOffset_ < body_.size() && socket_->bytesToWrite() < kWriteChunkBytes) {
    const qint64 piece = std::min(kWriteChunkBytes, body_.size() - bodyOffset_);
    socket_->write(body_.constData() + bodyOffset_, piece);
    bodyOffset_ += piece;
  }
}

void THttpConnection::AnswerWritten() {
  body_.clear();
  bodyOffset_ = 0;
  if (closeAfter_) {
    Linger();
    return;
  }
  // Ready for the next request; a pipelined one may be waiting already.
  requestLineRead_ = 0;
  headerRead_ = 0;
  requestLineDone_ = false;
  method_.clear();
  target_.clear();
  contentLength_.reset();
  chunked_ = false;
  bodyLeft_ = 0;
  state_ = State::Waiting;
  deadline_.start(limits_.idleMs);
  Serve();
}

void THttpConnection::Linger() {
  state_ = State::Lingering;
  deadline_.start(kLingerMs);
  // Stop sending, so that the client reads the answer to its end; what it
  // still sends is dropped. Closing at once, with its bytes unread, would
  // reset the connection and could destroy the answer before it is read.
#ifdef Q_OS_WIN
  ::shutdown(static_cast<SOCKET>(socket_->socketDescriptor()), SD_SEND);
#else
  ::shutdown(static_cast<int>(socket_->socketDescriptor()), SHUT_WR);
#endif
  Serve();
}

void THttpConnection::End() {
  if (state_ == State::Ended) return;
  state_ = State::Ended;
  deadline_.stop();
  // Counted out before the client can see the close.
  Account();
  load_.Closed();
  counted_ = false;
  socket_->abort();
  deleteLater();
}

void THttpConnection::Account() {
  const qint64 now = state_ == State::Ended ? 0
                                            : line_.size() + socket_->bytesAvailable() +
                                                  socket_->bytesToWrite();
  load_.Buffered(now - accounted_);
  accounted_ = now;
}

}  // namespace tevra::app
