#!/usr/bin/python3
# Malformed SNMP packets to an agent:
#   snmp_storm.py ADDRESS COUNT
# Each round sends an SNMPv3 message whose msgMaxSize is below the
# minimum, a v2c message with an unknown PDU type and a truncated one, each
# from a port of its own.
import socket
import sys

address, count = sys.argv[1], int(sys.argv[2])


def tlv(tag, body):
    assert len(body) < 128
    return bytes([tag, len(body)]) + body


def integer(value):
    return tlv(0x02, bytes([value]))


def octets(text):
    return tlv(0x04, text)


# v3: header with msgMaxSize 100 (below 484), empty security parameters.
header = tlv(0x30, integer(1) + integer(100) + octets(b"\x04") + integer(3))
scoped = tlv(0x30, octets(b"") + octets(b"") + tlv(0xA0, integer(1) + integer(0) + integer(0) + tlv(0x30, b"")))
bad_max_size = tlv(0x30, integer(3) + header + octets(b"") + scoped)
# v2c with PDU tag 0xAA, which is no PDU type.
bad_pdu = tlv(0x30, integer(1) + octets(b"tavrin") + tlv(0xAA, integer(1) + integer(0) + integer(0) + tlv(0x30, b"")))
truncated = bad_pdu[:9]

sockets = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(3)]
for _ in range(count):
    for s, payload in zip(sockets, [bad_max_size, bad_pdu, truncated]):
        s.sendto(payload, (address, 161))
print("sent", 3 * count)
