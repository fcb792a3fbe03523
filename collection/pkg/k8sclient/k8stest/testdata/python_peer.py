"""Talks to the fake API server with the Python Kubernetes client (Debian's python3-kubernetes).

  python_peer.py KUBECONFIG list NAMESPACE LABEL_SELECTOR   -> one pod name a line
  python_peer.py KUBECONFIG watch NAMESPACE RESOURCE_VERSION SECONDS
      -> "TYPE name" a line; "GONE" when the server answers 410 for the resourceVersion
Exit 77 when the module is missing (see tools/testmain/peer.py)."""
import sys

try:
    from kubernetes import client, config, watch
    from kubernetes.client.rest import ApiException
except ImportError:
    print("python3-kubernetes is not installed")
    sys.exit(77)


def main():
    kubeconfig, cmd = sys.argv[1], sys.argv[2]
    config.load_kube_config(config_file=kubeconfig)
    v1 = client.CoreV1Api()
    if cmd == "list":
        ns, sel = sys.argv[3], sys.argv[4]
        pods = v1.list_namespaced_pod(ns, label_selector=sel, limit=1)
        names = [p.metadata.name for p in pods.items]
        while pods.metadata._continue:
            pods = v1.list_namespaced_pod(ns, label_selector=sel, limit=1, _continue=pods.metadata._continue)
            names += [p.metadata.name for p in pods.items]
        for n in names:
            print(n)
        return 0
    if cmd == "watch":
        ns, rv, secs = sys.argv[3], sys.argv[4], int(sys.argv[5])
        w = watch.Watch()
        try:
            for ev in w.stream(v1.list_namespaced_pod, ns, resource_version=rv, timeout_seconds=secs):
                print("%s %s" % (ev["type"], ev["object"].metadata.name), flush=True)
        except ApiException as e:
            if e.status == 410:
                print("GONE")
                return 0
            raise
        return 0
    print("unknown command " + cmd)
    return 2


sys.exit(main())
