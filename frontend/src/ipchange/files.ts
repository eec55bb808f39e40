// The configuration files that the change rewrites, offered in the viewer: server kind and path.
export interface ConfigFile {
  server: 'CM' | 'SBC' | 'Proxy';
  path: string;
}

export function CONFIG_FILES(clusterName: string): ConfigFile[] {
  const files: ConfigFile[] = [
    { server: 'CM', path: '/home/env/config.ini' },
    { server: 'CM', path: '/etc/profile' },
    { server: 'CM', path: '/qvdata/server/cmenv/nginx/conf/vhosts/dm.conf' },
    { server: 'CM', path: '/qvdata/server/cmenv/rocketmq/conf/broker.conf' },
  ];
  const name = clusterName.trim();
  if (name && !name.includes('/')) {
    files.push({ server: 'CM', path: `/home/clusters/${name}/${name}-sbc-a-1.ini` });
    files.push({ server: 'CM', path: `/home/clusters/${name}/${name}-proxy-a-1.ini` });
  }
  files.push({ server: 'SBC', path: '/home/env/config.ini' }, { server: 'Proxy', path: '/home/env/config.ini' });
  return files;
}
