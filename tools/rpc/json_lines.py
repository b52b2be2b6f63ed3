"""An interface client of a running engine over loopback, one JSON message per line (standard library only).

Calls go one at a time; notifications (type 3) that arrive before a call's reply are kept in
`notifications`, in the order they came.
"""
import json
import socket


class Client:
    def __init__(self, port, timeout=30):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buf = b""
        self.next_id = 0
        self.notifications = []

    def message(self):
        """The next message, or None at the end of the stream."""
        while b"\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)

    def call(self, method, args=None):
        """Sends a call and returns the first message after it that is not a notification (None at the end
        of the stream); the caller checks that its id is `next_id`."""
        self.next_id += 1
        msg = {"type": 1, "id": self.next_id, "method": method, "args": {} if args is None else args}
        self.sock.sendall(json.dumps(msg).encode() + b"\n")
        while True:
            m = self.message()
            if m is None or m.get("type") != 3:
                return m
            self.notifications.append(m)
