// Connections of the Redis backend: backend-node parsing, dialing with the
// daemon's time-outs, password and database selection, and binary-safe
// commands over hiredis.
//
// A hiredis context is not thread-safe: every Context has one owner at a
// time (the client's command lock, or the subscription's receiver). The free
// functions here are stateless and thread-safe.
#pragma once

#include <hiredis/hiredis.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace quillet::backends::redis {

struct ContextFree {
  void operator()(redisContext* c) const {
    if (c != nullptr) redisFree(c);
  }
};
using Context = std::unique_ptr<redisContext, ContextFree>;

struct ReplyFree {
  void operator()(redisReply* r) const {
    if (r != nullptr) freeReplyObject(r);
  }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

// A backend node: host:port, host:port/N (database N) or a Unix socket path.
struct Node {
  std::string address;
  int database = 0;
};

// Splits off "/N" when the text after the first "/" is a decimal number;
// otherwise the whole text is the address (so socket paths stay whole).
Node ParseNode(std::string_view node);

struct Connection {
  Context context;
  int database = 0;  // the database selected on this connection
};

// Connects to the first node that answers, in order: a Unix socket when a file
// exists at the address, TCP otherwise; 1 s connect and write time-outs, a
// 1 s read time-out only when readTimeout is set; AUTH when password is not
// empty; SELECT of the node's database. After the last node the last node's
// error is returned.
Result<Connection> tryConnect(const std::vector<std::string>& machines, const std::string& password,
                              bool readTimeout);

// Sends one command and waits for its reply. A transport failure (the context
// is unusable afterwards) and an error reply from the server are returned as
// errors; every other reply, the empty (nil) reply included, as a Reply.
Result<Reply> Command(redisContext* c, const std::vector<std::string_view>& args);

// The reply's text for status, bulk-string and error replies.
std::string ReplyText(const redisReply* r);

}  // namespace quillet::backends::redis
