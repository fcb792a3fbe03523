"""An OTLP/gRPC client for the collector context's tests, built on python3-grpcio: it sends
request bytes it is given, with metadata, so that the server sees a real peer's call.

  grpc_metadata_client.py <port> <full method> <hex of the request> [<key>=<value>...]

calls the method on 127.0.0.1:<port> once with the metadata entries in order (a key may repeat)
and prints one line: "OK" or "<status code name>|<message>".
"""
import sys

import grpc


def main():
    port, method, payload = sys.argv[1], sys.argv[2], bytes.fromhex(sys.argv[3])
    metadata = [tuple(arg.split("=", 1)) for arg in sys.argv[4:]]
    with grpc.insecure_channel("127.0.0.1:" + port) as channel:
        call = channel.unary_unary(method)  # bytes in, bytes out
        try:
            call(payload, metadata=metadata, timeout=20)
            print("OK")
        except grpc.RpcError as e:
            print("%s|%s" % (e.code().name, e.details()))


if __name__ == "__main__":
    main()
