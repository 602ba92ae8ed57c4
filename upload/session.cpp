#include <chrono>
#include <iostream>
#include <thread>

#include "ftps/error.hpp"
#include "upload/uploader.hpp"

#ifndef UPLOAD_NETWORK_TIMEOUT
#error "UPLOAD_NETWORK_TIMEOUT must be defined by the build"
#endif

namespace {

constexpr std::chrono::seconds kNetworkTimeout{UPLOAD_NETWORK_TIMEOUT};
constexpr std::chrono::seconds kLoginFailurePause{10};

}  // namespace

MyFTP::MyFTP() { std::cout << "make a object" << std::endl; }

SessionResult MyFTP::ConnectFTP(const std::string& remote_ip, int remote_port, const std::string& login_name,
                                const std::string& login_password) {
    auto session = std::make_unique<ftps::Client>(kNetworkTimeout);
    session->on_one_at_a_time(
        [] { std::cerr << "The server does not take commands sent together; going on one at a time." << std::endl; });

    try {
        if (remote_port < 1 || remote_port > 65535) {
            throw ftps::Error("invalid port " + std::to_string(remote_port));
        }
        session->connect(remote_ip, static_cast<std::uint16_t>(remote_port));
    } catch (const std::exception& e) {
        std::cerr << "Connect Failed - " << e.what() << std::endl;
        return {0, nullptr, "Connect Failed"};
    }
    std::cout << "Connect Success" << std::endl;

    try {
        session->secure();
        session->login(login_name, login_password);
    } catch (const std::exception& e) {
        std::cerr << "Login Failed - " << e.what() << std::endl;
        std::this_thread::sleep_for(kLoginFailurePause);
        return {0, nullptr, "Login Failed"};
    }
    std::cout << "Login Success" << std::endl;
    return {1, std::move(session), ""};
}
