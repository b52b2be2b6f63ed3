#!/usr/bin/python3
"""A fake Internet gateway device for the UPnP tests, written apart from the engine's code.

Answers SSDP M-SEARCH datagrams on 0.0.0.0:1900 with a LOCATION on its own address, serves its device and
service descriptions over HTTP and answers the SOAP actions GetExternalIPAddress, AddPortMapping,
GetSpecificPortMappingEntry, GetGenericPortMappingEntry and DeletePortMapping from a table of mappings.

Every datagram and every HTTP request is printed to standard output as one JSON line, after a first
line {"ready": true}:
  {"kind": "ssdp", "from": "10.200.0.2:43211", "data": "M-SEARCH * HTTP/1.1\\r\\n..."}
  {"kind": "http", "method": "POST", "path": "/ctl/IPConn", "headers": [[name, value], ...], "body": "..."}

Options:
  --address A        own address, used in LOCATION and absolute URLs (default 10.200.0.1)
  --http-port P      HTTP port (default 5000)
  --variant V        ip (WANIPConnection:1), ppp (WANPPPConnection:1 only), both, v2 (WANIPConnection:2 only)
  --absolute         absolute SCPD and control URLs
  --url-base         a URLBase element (and relative URLs without a leading slash)
  --location URL     the LOCATION to announce instead of the own description URL
  --control-host H   the host[:port] named by absolute control URLs instead of the own one
  --external-ip A    the address GetExternalIPAddress reports (default 203.0.113.7)
  --fault ACTION     answer the action with a UPnP fault (HTTP 500)
  --delay ACTION=S   answer the action S seconds late
  --silent ACTION    never answer the action (the connection stays open until the client gives up)
  --reply-size N     pad each search reply to exactly N bytes with an extra header line
  --redirect P=URL   answer requests for the path P (without its leading '/') with 307 and Location URL;
                     a path that is redirected to is served as the file that the rest of its name
                     names after a first "moved-" ("moved-rootDesc.xml" serves "rootDesc.xml")

Run it inside the gateway's network namespace: ip netns exec gw /usr/bin/python3 fake_gateway.py ...
"""
import argparse
import http.server
import json
import re
import socket
import socketserver
import sys
import threading
import time

IP1 = "urn:schemas-upnp-org:service:WANIPConnection:1"
IP2 = "urn:schemas-upnp-org:service:WANIPConnection:2"
PPP1 = "urn:schemas-upnp-org:service:WANPPPConnection:1"

SERVICES = {
    "ip": [(IP1, "WANIPCn.xml", "ctl/IPConn")],
    "ppp": [(PPP1, "WANPPPCn.xml", "ctl/PPPConn")],
    "both": [(PPP1, "WANPPPCn.xml", "ctl/PPPConn"), (IP1, "WANIPCn.xml", "ctl/IPConn")],
    "v2": [(IP2, "WANIPCn2.xml", "ctl/IPConn2")],
}

ACTIONS = ["GetExternalIPAddress", "AddPortMapping", "GetSpecificPortMappingEntry",
           "GetGenericPortMappingEntry", "DeletePortMapping"]

print_lock = threading.Lock()


def emit(record):
    with print_lock:
        sys.stdout.write(json.dumps(record) + "\n")
        sys.stdout.flush()


class Gateway:
    def __init__(self, args):
        self.args = args
        self.mappings = {}  # (external port, protocol) -> dict of the AddPortMapping arguments
        self.lock = threading.Lock()
        self.delays = {}
        for d in args.delay:
            action, seconds = d.split("=")
            self.delays[action] = float(seconds)
        self.redirects = dict(r.split("=", 1) for r in args.redirect)

    def base(self):
        return "http://%s:%d" % (self.args.address, self.args.http_port)

    def url(self, path):
        if self.args.url_base:
            return path
        if self.args.absolute:
            return "%s/%s" % (self.base(), path)
        return "/" + path

    def control_url(self, path):
        if self.args.control_host:
            return "http://%s/%s" % (self.args.control_host, path)
        return self.url(path)

    def device_description(self):
        services = "".join(
            "<service><serviceType>%s</serviceType><serviceId>urn:upnp-org:serviceId:WANConn</serviceId>"
            "<controlURL>%s</controlURL><eventSubURL>%s</eventSubURL><SCPDURL>%s</SCPDURL></service>"
            % (t, self.control_url(c), self.url("evt/" + c), self.url(s))
            for t, s, c in SERVICES[self.args.variant])
        url_base = "<URLBase>%s/</URLBase>" % self.base() if self.args.url_base else ""
        return ('<?xml version="1.0"?>\r\n<root xmlns="urn:schemas-upnp-org:device-1-0">'
                "<specVersion><major>1</major><minor>0</minor></specVersion>%s"
                "<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
                "<friendlyName>Fake gateway</friendlyName><manufacturer>tests</manufacturer>"
                "<modelName>fake</modelName><UDN>uuid:00000000-0000-0000-0000-000000000001</UDN>"
                "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>"
                "<friendlyName>WAN</friendlyName><UDN>uuid:00000000-0000-0000-0000-000000000002</UDN>"
                "<serviceList><service>"
                "<serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>"
                "<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId>"
                "<controlURL>%s</controlURL><eventSubURL>%s</eventSubURL><SCPDURL>%s</SCPDURL>"
                "</service></serviceList>"
                "<deviceList><device>"
                "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>"
                "<friendlyName>WAN connection</friendlyName>"
                "<UDN>uuid:00000000-0000-0000-0000-000000000003</UDN>"
                "<serviceList>%s</serviceList></device></deviceList></device></deviceList>"
                "</device></root>\r\n"
                % (url_base, self.url("ctl/CmnIfCfg"), self.url("evt/CmnIfCfg"), self.url("WANCfg.xml"),
                   services))

    def service_description(self, actions):
        body = "".join("<action><name>%s</name></action>" % a for a in actions)
        return ('<?xml version="1.0"?>\r\n<scpd xmlns="urn:schemas-upnp-org:service-1-0">'
                "<specVersion><major>1</major><minor>0</minor></specVersion>"
                "<actionList>%s</actionList><serviceStateTable/></scpd>\r\n" % body)

    def soap(self, service_type, action, body):
        """Answers one action: (status, body)."""
        args = dict(re.findall(r"<(New\w+)>([^<]*)</\1>", body))
        if action in self.args.fault:
            return 500, fault(718, "ConflictInMappingEntry")
        with self.lock:
            if action == "GetExternalIPAddress":
                return 200, response(service_type, action,
                                     "<NewExternalIPAddress>%s</NewExternalIPAddress>" % self.args.external_ip)
            key = (args.get("NewExternalPort"), args.get("NewProtocol"))
            if action == "AddPortMapping":
                self.mappings[key] = args
                return 200, response(service_type, action, "")
            if action == "GetSpecificPortMappingEntry":
                m = self.mappings.get(key)
                if not m:
                    return 500, fault(714, "NoSuchEntryInArray")
                return 200, response(service_type, action,
                                     "<NewInternalPort>%s</NewInternalPort><NewInternalClient>%s</NewInternalClient>"
                                     "<NewEnabled>1</NewEnabled><NewPortMappingDescription>%s"
                                     "</NewPortMappingDescription><NewLeaseDuration>0</NewLeaseDuration>"
                                     % (m["NewInternalPort"], m["NewInternalClient"],
                                        m["NewPortMappingDescription"]))
            if action == "GetGenericPortMappingEntry":
                entries = list(self.mappings.values())
                i = int(args.get("NewPortMappingIndex", "0"))
                if i >= len(entries):
                    return 500, fault(713, "SpecifiedArrayIndexInvalid")
                m = entries[i]
                return 200, response(service_type, action,
                                     "<NewRemoteHost></NewRemoteHost><NewExternalPort>%s</NewExternalPort>"
                                     "<NewProtocol>%s</NewProtocol><NewInternalPort>%s</NewInternalPort>"
                                     "<NewInternalClient>%s</NewInternalClient><NewEnabled>1</NewEnabled>"
                                     "<NewPortMappingDescription>%s</NewPortMappingDescription>"
                                     "<NewLeaseDuration>0</NewLeaseDuration>"
                                     % (m["NewExternalPort"], m["NewProtocol"], m["NewInternalPort"],
                                        m["NewInternalClient"], m["NewPortMappingDescription"]))
            if action == "DeletePortMapping":
                if self.mappings.pop(key, None) is None:
                    return 500, fault(714, "NoSuchEntryInArray")
                return 200, response(service_type, action, "")
        return 500, fault(401, "Invalid Action")


def response(service_type, action, inner):
    return ('<?xml version="1.0"?>\r\n<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            '<u:%sResponse xmlns:u="%s">%s</u:%sResponse></s:Body></s:Envelope>\r\n'
            % (action, service_type, inner, action))


def fault(code, text):
    return ('<?xml version="1.0"?>\r\n<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><s:Fault>'
            "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
            '<UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>%d</errorCode>'
            "<errorDescription>%s</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>\r\n"
            % (code, text))


def make_handler(gw):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def record(self, body):
            emit({"kind": "http", "method": self.command, "path": self.path,
                  "headers": [[k, v] for k, v in self.headers.items()], "body": body})

        def send(self, status, body, content_type="text/xml"):
            data = body.encode()
            self.send_response(status)
            self.send_header("Content-Type", content_type + '; charset="utf-8"')
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def redirect(self):
            """Answers with the configured redirect of the path; whether there was one."""
            target = gw.redirects.get(self.path.lstrip("/"))
            if target is None:
                return False
            self.send_response(307)
            self.send_header("Location", target)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return True

        def do_GET(self):
            self.record("")
            if self.redirect():
                return
            path = self.path.lstrip("/")
            if path.startswith("moved-"):
                path = path[len("moved-"):]
            if path == "rootDesc.xml":
                return self.send(200, gw.device_description())
            if path in ("WANIPCn.xml", "WANPPPCn.xml", "WANIPCn2.xml"):
                return self.send(200, gw.service_description(ACTIONS))
            if path == "WANCfg.xml":
                return self.send(200, gw.service_description(["GetCommonLinkProperties"]))
            self.send(404, "not found", "text/plain")

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length).decode("utf-8", "replace")
            self.record(body)
            if self.redirect():
                return
            m = re.match(r'^"?([^#"]+)#([^"]+)"?$', self.headers.get("SOAPAction", ""))
            if not m:
                return self.send(500, fault(401, "Invalid Action"))
            service_type, action = m.groups()
            if action in gw.args.silent:
                time.sleep(30)
                return
            if action in gw.delays:
                time.sleep(gw.delays[action])
            if action == "GetCommonLinkProperties":
                return self.send(200, response(service_type, action,
                                               "<NewWANAccessType>Ethernet</NewWANAccessType>"
                                               "<NewLayer1UpstreamMaxBitRate>1000000</NewLayer1UpstreamMaxBitRate>"
                                               "<NewLayer1DownstreamMaxBitRate>1000000"
                                               "</NewLayer1DownstreamMaxBitRate>"
                                               "<NewPhysicalLinkStatus>Up</NewPhysicalLinkStatus>"))
            status, text = gw.soap(service_type, action, body)
            self.send(status, text)

    return Handler


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def ssdp_loop(gw):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", 1900))
    location = gw.args.location or gw.base() + "/rootDesc.xml"
    while True:
        data, sender = s.recvfrom(4096)
        text = data.decode("utf-8", "replace")
        emit({"kind": "ssdp", "from": "%s:%d" % sender, "data": text})
        if not text.startswith("M-SEARCH"):
            continue
        st = ""
        for line in text.split("\r\n"):
            if line.upper().startswith("ST:"):
                st = line[3:].strip()
        reply = ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: %s\r\n"
                 "USN: uuid:00000000-0000-0000-0000-000000000001::%s\r\nEXT:\r\n"
                 "SERVER: Linux UPnP/1.1 fake/1.0\r\nLOCATION: %s\r\n\r\n" % (st, st, location))
        data = reply.encode()
        if gw.args.reply_size:
            filler = "X-PAD: \r\n"
            pad = gw.args.reply_size - len(data) - len(filler)
            data = reply[:-2].encode() + ("X-PAD: " + "x" * pad + "\r\n\r\n").encode()
        s.sendto(data, sender)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--address", default="10.200.0.1")
    p.add_argument("--http-port", type=int, default=5000)
    p.add_argument("--variant", choices=sorted(SERVICES), default="ip")
    p.add_argument("--absolute", action="store_true")
    p.add_argument("--url-base", action="store_true")
    p.add_argument("--location")
    p.add_argument("--control-host")
    p.add_argument("--external-ip", default="203.0.113.7")
    p.add_argument("--fault", action="append", default=[])
    p.add_argument("--delay", action="append", default=[])
    p.add_argument("--silent", action="append", default=[])
    p.add_argument("--reply-size", type=int, default=0)
    p.add_argument("--redirect", action="append", default=[])
    args = p.parse_args()
    gw = Gateway(args)
    server = Server(("0.0.0.0", args.http_port), make_handler(gw))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    threading.Thread(target=ssdp_loop, args=(gw,), daemon=True).start()
    time.sleep(0.1)
    emit({"ready": True})
    threading.Event().wait()


if __name__ == "__main__":
    main()
