/*
 * Hands out unbound UDP sockets and turns the kernel's address list into IPv4 entries in host byte
 * order, taking a fresh snapshot on each call.
 */
#include "THLinuxNetwork.h"

#include "THPosixUdpSocket.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

std::unique_ptr<THUdpSocket> THLinuxNetwork::createUdpSocket()
{
    return std::make_unique<THPosixUdpSocket>();
}

std::vector<THNetworkInterface> THLinuxNetwork::interfaces()
{
    std::vector<THNetworkInterface> result;
    ifaddrs* list = nullptr;
    // To the caller a failure looks like a host without IPv4 addresses: an empty list.
    if (::getifaddrs(&list) != 0) {
        return result;
    }
    // The list has one entry per address, so an interface with two IPv4 addresses gives two items.
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // Interfaces without an address (or with only IPv6) are skipped.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        THNetworkInterface item;
        item.name = entry->ifa_name ? entry->ifa_name : "";
        item.address = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
        if (entry->ifa_netmask && entry->ifa_netmask->sa_family == AF_INET) {
            item.netmask = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr);
        }
        item.up = (entry->ifa_flags & IFF_UP) != 0;
        item.running = (entry->ifa_flags & IFF_RUNNING) != 0;
        item.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
        result.push_back(std::move(item));
    }
    ::freeifaddrs(list);
    return result;
}
