// Catches the system-log datagrams sent to 127.0.0.1:514 inside the test's network namespace.
#pragma once

#include <netinet/in.h>
#include <string>
#include <vector>

#include "log_client/syslog_client.h"

class SyslogCatcher {
  public:
    SyslogCatcher(); // binds 127.0.0.1:514; call enter_private_network() first
    virtual ~SyslogCatcher();
    SyslogCatcher(const SyslogCatcher&) = delete;
    SyslogCatcher& operator=(const SyslogCatcher&) = delete;

    bool ok() const { return fd_ >= 0; }

    // Every datagram received so far, in order of arrival (reads what is pending first).
    const std::vector<std::string>& datagrams();

    // Waits until a datagram containing text has arrived; returns it, or "" after timeout_ms.
    std::string wait_for(const std::string& text, int timeout_ms = 5000);

    // True when some datagram received so far contains text.
    bool seen(const std::string& text);

    // Receives until no datagram arrives for quiet_ms.
    void drain(int quiet_ms = 200);

    void clear() { received_.clear(); }

  protected:
    explicit SyslogCatcher(unsigned short port); // 0: a free port
    int fd_ = -1;

  private:
    bool receive_one(int timeout_ms);
    std::vector<std::string> received_;
};

// Catches what this process and its forked children log, without root: while it lives, the log
// client's send hook hands each datagram, byte for byte, to a loopback port of the capture's own
// instead of 127.0.0.1:514. The client's socket and its other behaviour stay as they are. A
// capture made while another lives catches alone until it ends.
class LogCapture : public SyslogCatcher {
  public:
    LogCapture();
    ~LogCapture() override;

  private:
    bool hooked_ = false;
    log_send_fn saved_hook_ = nullptr;
    struct sockaddr_in saved_address_ {};
};

// Runs action and returns the datagrams it logged.
std::vector<std::string> logged_by(void (*action)());
