# shellcheck shell=bash
# CM's cluster: the database installer's log (with the root password after "mysql="), the
# client under /qvdata, the cluster folder with the SBC's and the Proxy's configuration files,
# and an option file through which the lab's own tools reach the database.
. /etc/lab/lab.env
R=$LAB_REGION_KEY

# The installer's log: root only; the last line with "mysql=" is the one that counts, a line
# without it follows.
{
  echo "2024-03-18 10:21:07 [cmenv] install mariadb to /qvdata/server/cmenv/mysql"
  echo "2024-03-18 10:21:09 [cmenv] create database qv_dm, region $R"
  echo "2024-03-18 10:21:12 [cmenv] start mysql user=root mysql=$LAB_DB_PASSWORD port=3306 datadir=/qvdata/server/cmenv/mysql/data"
  echo "2024-03-18 10:21:15 [cmenv] mysql started, port 3306, socket /run/mysqld/mysqld.sock"
} >/var/log/mysql.log
chown root:root /var/log/mysql.log
chmod 0640 /var/log/mysql.log

install -d -m 755 /qvdata/server/cmenv/mysql/bin
ln -sfn /usr/bin/mariadb /qvdata/server/cmenv/mysql/bin/mysql
ln -sfn /usr/bin/mariadb-dump /qvdata/server/cmenv/mysql/bin/mysqldump

# For the lab's own tools (activation endpoint, reset): not read by any client by default
umask 077
printf '[client]\nuser=root\npassword=%s\n' "$LAB_DB_PASSWORD" >/etc/lab/db-root.cnf
umask 022

# One configuration file per server of the region, in the form the Hub's file has
cluster_ini() { # KIND LABEL LOCAL_IP SBC_NAME SBC_IP
  cat <<INI
########环境配置分割线########
env_mode=vorn #环境模式: vorn quorvel test
server_platform=other #服务器平台: aws aliyun huawei pbxhub other
server_kind=$1 #服务器类型: sbc proxy pbxhub
server_cluster_name=$R-$1-$2 #服务器集群名称, 格式为 <区域>-<服务器类型>-<标签>
server_id=1 #服务器编号
primary_node=1 #是否为主节点
local_ip=$3 #服务器内网IP
local_mask=255.255.0.0 #内网掩码
sbc_cluster_name=$4 #SBC集群名称
sbc_cluster_local_ip=$5 #SBC集群负载均衡的内网IP
hsb_another_server_ip= #主备另一台服务器的IP
storage_mode=drbd #存储方式: nas drbd local
nas_mount_cmd="" #NAS挂载命令
#drbd_pbxdata_dev=/dev/sdb #PBX数据盘
#drbd_recording_dev=/dev/sdc #录音数据盘
drbd_local_ip=  #drbd本地IP
drbd_hsb_another_server_ip=  #drbd另一台服务器的IP
apt_source_list= #只支持空或163
########固定配置分割线########
data_dir=/home/mydata
syslog_dir=/home/mylog
watch_dog=1 #看门狗
upload_debug_log_to_cloud= #是否上传调试日志
########端口配置分割线########
ssh_port=1022
cluster_api_port=8081
INI
}
install -d -m 755 /home/clusters "/home/clusters/$R"
cluster_ini sbc a "$LAB_SBC_INTERNAL" "$R-sbc-a" "$LAB_SBC_INTERNAL" | head -c -1 >"/home/clusters/$R/$R-sbc-a-1.ini"
cluster_ini proxy a "$LAB_PROXY_INTERNAL" "$R-sbc-a" "$LAB_SBC_INTERNAL" | head -c -1 >"/home/clusters/$R/$R-proxy-a-1.ini"
chmod 644 "/home/clusters/$R"/*.ini
