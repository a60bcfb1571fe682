// "resolve-network-host HOST": the child that the network verbs run to resolve
// a server name, so that a stuck lookup can be abandoned. Prints the first
// IPv4 address of the host without a line feed; exit status 0, else 1 with
// nothing printed. Ended by an alarm at the network verbs' deadline.
#include "handlers.h"
#include "network_container.h"
#include "platform/process.h"
#include "run.h"
#include "verbs.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstring>

int verb_resolve_network_host(engine_run &run) {
    alarm(kNetworkResolverAlarmSeconds);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(run.command->arguments[0].c_str(), nullptr, &hints, &found) != 0) {
        return 1;
    }
    char text[INET_ADDRSTRLEN];
    const bool converted =
        found != nullptr && found->ai_addr != nullptr && found->ai_family == AF_INET &&
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(found->ai_addr)->sin_addr, text,
                  sizeof text) != nullptr;
    freeaddrinfo(found);
    if (!converted) {
        return 1;
    }
    return bv_fd_write_all(STDOUT_FILENO, text, std::strlen(text)) == 0 ? 0 : 1;
}
